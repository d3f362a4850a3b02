// Awkward values written through literals (the builders' path) and through
// bound arguments on both drivers, read back with the database's own client
// and compared byte for byte.
#include <cfloat>
#include <cmath>
#include <limits>

#include "client_reader.h"
#include "db/rec_update_builder.h"
#include "db/sql.h"
#include "db_test_util.h"

namespace ephgate::db {
namespace {

using dbtest::BothDrivers;
using dbtest::Rep;

class StoredValues : public BothDrivers {};

// What one path must give: the value stored (by default the value written),
// or an error holding the text.
struct Outcome {
  std::string rep;  // "" : Rep of the value written
  const char* refused = nullptr;
};

struct Case {
  const char* what;
  const char* column;  // i, u, d, f, s, b
  Any v;
  Outcome literal, bound;
};

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += char(i);
  return s;
}

std::vector<Case> cases(bool my) {
  const char* kSQLiteUint = "does not fit an SQLite integer";
  std::string big;
  big.reserve(16000000);
  while (big.size() < 16000000) big += "中'😀" + std::string(992, 'x');
  return {
      {"int64 min", "i", Any::Int64(INT64_MIN), {}, {}},
      {"int64 max", "i", Any::Int64(INT64_MAX), {}, {}},
      {"int8 min", "i", Any::Int8(-128), {}, {}},
      {"int32 min (a quoted literal)", "i", Any::Int32(INT32_MIN), {}, {}},
      {"int16 max (a quoted literal)", "i", Any::Int16(INT16_MAX), {}, {}},
      {"true", "i", Any(true), {}, {}},
      {"uint64 int64 max", "u", Any::Uint64(uint64_t(INT64_MAX)), {}, {}},
      {"uint64 int64 max + 1", "u", Any::Uint64(uint64_t(INT64_MAX) + 1), my ? Outcome{} : Outcome{"", kSQLiteUint},
       my ? Outcome{} : Outcome{"", kSQLiteUint}},
      {"uint64 max", "u", Any::Uint64(UINT64_MAX), my ? Outcome{} : Outcome{"", kSQLiteUint},
       my ? Outcome{} : Outcome{"", kSQLiteUint}},
      {"double max", "d", Any::Float64(DBL_MAX), {}, {}},
      {"double lowest", "d", Any::Float64(-DBL_MAX), {}, {}},
      {"1e308", "d", Any::Float64(1e308), {}, {}},
      {"1e300", "d", Any::Float64(1e300), {}, {}},
      {"1e-300", "d", Any::Float64(1e-300), {}, {}},
      {"smallest normal double", "d", Any::Float64(DBL_MIN), {}, {}},
      {"subnormal 1e-310", "d", Any::Float64(1e-310), {}, {}},
      {"smallest subnormal", "d", Any::Float64(std::numeric_limits<double>::denorm_min()), {}, {}},
      {"1.2345e-66", "d", Any::Float64(1.2345e-66), {}, {}},
      {"2^53 + 2", "d", Any::Float64(9007199254740994.0), {}, {}},
      {"0.1", "d", Any::Float64(0.1), {}, {}},
      {"-1/3", "d", Any::Float64(-1.0 / 3), {}, {}},
      {"123456.789", "d", Any::Float64(123456.789), {}, {}},
      // Neither database keeps the sign of a zero, whichever way it comes.
      {"-0.0", "d", Any::Float64(-0.0), {Rep(Any::Float64(0.0))}, {Rep(Any::Float64(0.0))}},
      {"float max", "f", Any::Float32(FLT_MAX), {}, {}},
      {"float min", "f", Any::Float32(FLT_MIN), {}, {}},
      {"float 0.1", "f", Any::Float32(0.1f), {}, {}},
      {"float 3.1415927", "f", Any::Float32(3.1415927f), {}, {}},
      {"float 1e30", "f", Any::Float32(1e30f), {}, {}},
      {"quotes", "s", Any("it's ''quoted''"), {}, {}},
      {"backslashes", "s", Any("O'Reilly\\ \\\\ \\n end\\"), {}, {}},
      {"injection payload", "s", Any("\\'),(666,(select concat(user(),' ',@@version))) -- "), {}, {}},
      {"NUL", "s", Any(std::string("x\0y\0", 4)), {}, {}},
      {"control characters", "s", Any("\r\n\t\x01\x1f\x7f"), {}, {}},
      {"4-byte characters", "s", Any("😀𝄞 中文"), {}, {}},
      // A literal writes U+FFFD for a byte that begins no character; a bound
      // argument goes as it is: SQLite keeps it, MariaDB refuses it.
      {"invalid UTF-8",
       "s",
       Any(std::string("a\xFF\xC0"
                       "b")),
       {Rep(Any("a\xEF\xBF\xBD\xEF\xBF\xBD"
                "b"))},
       my ? Outcome{"", "Incorrect string value"} : Outcome{}},
      {"empty text", "s", Any(""), {}, {}},
      {"16 MB text", "s", Any(big), {}, {}},
      {"zero bytes", "b", Any(Bytes(256, 0)), {}, {}},
      {"every byte value in order",
       "b",
       Any([] {
         std::string s = allBytes();
         return Bytes(s.begin(), s.end());
       }()),
       {},
       {}},
      {"empty blob", "b", Any(Bytes{}), {}, {}},
      {"NULL text", "s", Any(), {}, {}},
      {"NULL integer", "i", Any(), {}, {}},
  };
}

TEST_P(StoredValues, ReadBackByTheDatabasesOwnClient) {
  std::string missing = dbtest::ClientReaderMissing(driver);
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string t = Table("stored");
  std::string create =
      IsMy() ? "create table %s (id bigint primary key, i bigint, u bigint unsigned, d double, f float, s longtext, "
               "b longblob) character set utf8mb4"
             : "create table %s (id integer primary key, i integer, u integer, d real, f real, s text, b blob)";
  ASSERT_FALSE(db->Exec(Sprintf(create, t)).second);
  const std::vector<Case> all = cases(IsMy());
  const std::vector<std::string> columns = {"i", "u", "d", "f", "s", "b"};
  std::map<int64_t, std::pair<const Case*, const Outcome*>> stored;
  for (size_t k = 0; k < all.size(); ++k) {
    const Case& c = all[k];
    for (int bound = 0; bound < 2; ++bound) {
      SCOPED_TRACE(Sprintf("%s through %s", std::string(c.what), std::string(bound ? "an argument" : "a literal")));
      int64_t id = int64_t(k) * 2 + bound;
      const Outcome& want = bound ? c.bound : c.literal;
      Error err;
      if (bound) {
        err =
            db->Exec(Sprintf("insert into %s (id, %s) values (?, ?)", t, std::string(c.column)), {Any::Int64(id), c.v})
                .second;
      } else {
        RecUpdateUpbuilder b;
        b.SQLDialect = db->GetDialect();
        b.SetValue("id", Any::Int64(id));
        b.SetValue(c.column, c.v);
        err = db->Exec(b.BuildInsert(t)).second;
      }
      if (want.refused) {
        ASSERT_TRUE(err) << "stored, though it should be refused";
        EXPECT_NE(err.Text().find(want.refused), std::string::npos) << err.Text();
      } else {
        ASSERT_FALSE(err) << err.Text().substr(0, 300);
        stored[id] = {&c, &want};
      }
    }
  }
  std::vector<std::string> read = columns;
  read[3] = "f:f32";
  dbtest::ClientCells cells = ReadWithClient(dir, driver, conn, t, read);
  EXPECT_EQ(cells.size(), stored.size()) << "rows in the table (none more: no literal ended early)";
  for (const auto& [id, what] : stored) {
    const auto& [c, want] = what;
    SCOPED_TRACE(Sprintf("%s through %s", std::string(c->what), std::string(id % 2 ? "an argument" : "a literal")));
    auto row = cells.find(id);
    ASSERT_NE(row, cells.end()) << "row missing";
    for (const auto& col : columns) {
      bool target = col == c->column;
      std::string expect = !target ? "null" : !want->rep.empty() ? want->rep : Rep(c->v, col == "f");
      const std::string& got = row->second[col];
      if (got == expect) continue;
      // 16 MB texts are not printed whole.
      size_t at = 0;
      while (at < got.size() && at < expect.size() && got[at] == expect[at]) ++at;
      ADD_FAILURE() << "column " << col << ": stored " << got.size() << " characters, expected " << expect.size()
                    << "; first difference at " << at << ": " << got.substr(at > 40 ? at - 40 : 0, 100) << " vs "
                    << expect.substr(at > 40 ? at - 40 : 0, 100);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, StoredValues, ::testing::Values("sqlite3", "mysql"), dbtest::DriverName);

}  // namespace
}  // namespace ephgate::db
