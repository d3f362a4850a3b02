#include <cfloat>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "base/io.h"
#include "client_reader.h"
#include "dao_test_util.h"

namespace ephgate::db {
namespace {

// A writer that fails after a number of bytes.
class FailingWriter : public IWriter {
 public:
  explicit FailingWriter(size_t room) : room_(room) {}
  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override {
    if (n > room_) return {0, Error::New("disk full")};
    room_ -= n;
    out.append(reinterpret_cast<const char*>(p), n);
    return {n, Error()};
  }
  std::string out;

 private:
  size_t room_;
};

// A reader that hands out its text in small pieces and then fails.
class FailingReader : public IReader {
 public:
  explicit FailingReader(std::string s) : s_(std::move(s)) {}
  std::pair<size_t, Error> Read(uint8_t* p, size_t n) override {
    if (off_ >= s_.size()) return {0, Error::New("connection reset")};
    size_t k = std::min<size_t>({n, 7, s_.size() - off_});
    std::copy(s_.data() + off_, s_.data() + off_ + k, p);
    off_ += k;
    return {k, Error()};
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

class DAOBackup : public dbtest::DAO {
 protected:
  std::string Backup(const std::string& table, const std::string& keys) {
    BytesBuffer out;
    Error err = h->BackupTable(out, table, keys);
    EXPECT_FALSE(err) << err.Text();
    return out.String();
  }
  std::pair<int64_t, Error> Restore(const std::string& text, const DAOColumnsFunc& cols = nullptr,
                                    const DAORestoreErrFunc& onErr = nullptr) {
    BytesBuffer in{std::string_view(text)};
    return h->RestoreTable(in, cols, onErr);
  }
};

TEST_P(DAOBackup, FormatOfOneTable) {
  std::string t = Table("dao_bk");
  Exec(Sprintf("create table %s (Id integer, Name varchar(32))", t));
  Exec(Sprintf("insert into %s values (1, 'a')", t));
  Exec(Sprintf("insert into %s values (2, NULL)", t));
  EXPECT_EQ(Backup(t, "ID"), t + ",id\r\nid,name\r\n[1,\"a\"]\r\n[2,null]\r\n\r\n");
  std::string e = Table("dao_empty");
  Exec(Sprintf("create table %s (id integer)", e));
  EXPECT_EQ(Backup(e, "id"), "\r\n") << "no rows: the empty line alone";
  EXPECT_EQ(Restore("\r\n"), (std::pair<int64_t, Error>(0, Error())));

  BytesBuffer out;
  Error err = h->BackupTable(out, "no_such_table_dao", "id");
  EXPECT_TRUE(err) << "the query's error";
  EXPECT_EQ(out.String(), "\r\n") << "the block still ends";
  FailingWriter full(20);
  EXPECT_EQ(h->BackupTable(full, t, "id").Text(), "disk full");
}

TEST(DAOBackupCells, JSONTexts) {
  struct Case {
    SqlValue cell;
    const char* json;
  };
  const std::vector<Case> cases = {
      {SqlValue(), "null"},
      {SqlValue(Any(Bytes{1})), "true"},
      {SqlValue(Any(Bytes{0})), "false"},
      {SqlValue(Any(Bytes{'h', 'i'})), "\"hi\""},
      {SqlValue(Any(true)), "true"},
      {SqlValue(Any(2.5)), "2.500000"},
      {SqlValue(Any(1e-7)), "0.0000001"},
      {SqlValue(Any::Float32(1.1f)), "1.100000"},
      {SqlValue(Any(int64_t(-9007199254740993))), "-9007199254740993"},
      {SqlValue(Any(uint64_t(9223372036854775807ull))), "9223372036854775807"},
      // Beyond the signed range: the digits as a text, which a JSON reader keeps exactly.
      {SqlValue(Any(uint64_t(18446744073709551615ull))), "\"18446744073709551615\""},
      {SqlValue(Any("a\"b\\c\n\r\t\b\f\x01\x1f end 中")), "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001F end 中\""},
      {SqlValue(Any(Time())), "\"\""},
      {SqlValue(Any(Time::Date(2024, 3, 5, 7, 8, 9, 0, Local()))), "\"2024-03-05 07:08:09\""},
      {SqlValue(Any(Time::Date(2024, 3, 5, 7, 8, 9, 120000000, Local()))), "\"2024-03-05 07:08:09.12\""},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupCellJSON(c.cell), c.json) << Sprintf("%v", c.cell.Value());
}

// Every kind a table holds comes back as it was: backup, empty, restore, backup again.
TEST_P(DAOBackup, RoundTripOfEveryKind) {
  std::string t = Table("dao_rt");
  std::string big(70000, 'x');
  big[100] = '\n';
  big[200] = '"';
  if (IsMy()) {
    Exec(
        Sprintf("create table %s (id int primary key, b bit(1), i bigint, d double, f float, s varchar(64), "
                "tx mediumtext, at datetime(3), bl blob, nul int)",
                t));
    Exec(Sprintf(
        "insert into %s values (1, b'1', -9007199254740993, 0.1, 1.1, 'O''Reilly \\\\ \"q\"\\n中\\t$now$', '%s', "
        "'2024-03-05 07:08:09.123', 'utf8 text', NULL), (2, b'0', 0, -2.5, 0, '', '', '2024-12-31 23:59:59', '', NULL)",
        t, big));
  } else {
    Exec(
        Sprintf("create table %s (id integer primary key, b integer, i integer, d real, f real, s varchar(64), "
                "tx text, at datetime, bl blob, nul integer)",
                t));
    Exec(Sprintf(
        "insert into %s values (1, 1, -9007199254740993, 0.1, 1.5, 'O''Reilly \\ \"q\"' || char(10) || '中' || char(9) "
        "|| '$now$' || char(1), '%s', "
        "'2024-03-05 07:08:09.123', 'utf8 text', NULL), (2, 0, 0, -2.5, 0, '', '', '2024-12-31 23:59:59', '', NULL)",
        t, big));
  }
  std::string first = Backup(t, "id");
  ASSERT_GT(first.size(), 70000u);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5) << "every row on one line";
  Exec("delete from " + t);
  auto [n, err] = Restore(first);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Backup(t, "id"), first);
  // Restoring over the rows updates them by key.
  std::tie(n, err) = Restore(first);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Count(t), 2);
  EXPECT_EQ(Backup(t, "id"), first);

  // Python's json module reads every row line.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  std::string path = dir.File("backup.txt");
  std::ofstream(path, std::ios::binary) << first;
  std::string cmd =
      "python3 -c \"import json,sys\n"
      "lines=open(sys.argv[1],'rb').read().decode('utf-8').split('\\r\\n')\n"
      "rows=[json.loads(l) for l in lines[2:] if l]\n"
      "assert len(rows)==2 and rows[0][0]==1 and rows[0][1]==1 and len(rows[0][6])==70000, rows[0][:6]\n"
      "\" " +
      path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// One awkward value per row, written with bound arguments and read with the
// database's own client before the backup and after the restore into the
// emptied table; a second backup is the first byte for byte. Kept by rule:
// bytes that are not UTF-8 text come back with U+FFFD in their place.
// Neither database keeps the sign of a zero: -0.0 is stored, and comes
// back, as 0.
TEST_P(DAOBackup, AwkwardValuesSurvive) {
  std::string missing = dbtest::ClientReaderMissing(driver);
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string t = Table("dao_awk");
  std::string all256;
  for (int b = 0; b < 256; ++b) all256 += char(b);
  auto bytes = [](const std::string& s) { return Any(Bytes(s.begin(), s.end())); };
  struct Row {
    const char* column;
    Any value;
    bool notUTF8 = false;  // bytes the format turns into U+FFFD
  };
  std::vector<Row> rows = {
      {"i", Any::Int64(INT64_MAX)},
      {"i", Any::Int64(INT64_MIN)},
      {"i", Any::Int64(0)},
      {"d", Any::Float64(-0.0)},
      {"d", Any::Float64(0.1)},
      {"d", Any::Float64(123456789.125)},
      {"d", Any::Float64(1e300)},
      {"d", Any::Float64(1e-300)},
      {"d", Any::Float64(DBL_MAX)},
      {"d", Any::Float64(-DBL_MAX)},
      {"d", Any::Float64(std::numeric_limits<double>::denorm_min())},
      {"t", Any("")},
      {"t", Any("it's \\ \"q\" \\' -- ")},
      {"t", Any("\r\n\t\b\f\x01\x1f")},
      {"t", Any("中文 \xF0\x9F\x98\x80 4-byte")},
      {"t", Any(std::string("x\0y", 3))},
      {"t", Any("$now$")},
      {"t", Any("[1,2]")},
      {"t", Any("null")},
      {"bl", bytes("")},
      {"bl", bytes(std::string(1, '\0'))},
      {"bl", bytes(std::string(1, '\1'))},
      {"bl", bytes("1")},
      {"bl", bytes("text")},
      {"bl", bytes(all256), true},
      {"bl", bytes("\xFF\xFE"), true},
      {"dt", Any(Time::Date(2024, 3, 5, 7, 8, 9, 0, Local()))},
      {"dt", Any(Time::Date(2024, 10, 27, 2, 30, 0, 0, Local()))},
  };
  std::vector<std::string> columns = {"i", "d", "bl", "t", "dt"};
  if (IsMy()) {
    Exec(
        Sprintf("create table %s (id integer primary key, i bigint, u bigint unsigned, d double, f float, b bit(8), "
                "bl longblob, t longtext, dt datetime(6), dc decimal(30,10))",
                t));
    std::vector<Row> more = {
        {"u", Any::Uint64(UINT64_MAX)},
        {"u", Any::Uint64(uint64_t(INT64_MAX) + 1)},
        {"b", bytes("\xFF")},
        {"b", bytes(std::string(1, '\0'))},
        {"b", bytes(std::string(1, '\1'))},
        {"b", bytes("\x80")},
        {"f", Any::Float32(3.4028235e38f)},
        {"dc", Any("-12345678901234567890.0123456789")},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    columns.insert(columns.end(), {"u", "f:f32", "b", "dc"});
  } else {
    Exec(Sprintf("create table %s (id integer primary key, i integer, d real, bl blob, t text, dt datetime)", t));
  }
  for (size_t k = 0; k < rows.size(); ++k) {
    auto [r, err] = db->Exec(Sprintf("insert into %s (id, %s) values (?, ?)", t, rows[k].column),
                             {Any::Int(int64_t(k + 1)), rows[k].value});
    ASSERT_FALSE(err) << rows[k].column << " " << Sprintf("%v", rows[k].value) << ": " << err.Text();
  }
  dbtest::ClientCells before = dbtest::ReadWithClient(dir, driver, conn, t, columns);
  ASSERT_EQ(before.size(), rows.size());
  std::string first = Backup(t, "id");
  Exec("delete from " + t);
  std::vector<std::string> failures;
  auto [n, err] = Restore(first, nullptr, [&](const std::string& text, const Error& e) {
    failures.push_back(e.Text() + ": " + text.substr(0, 200));
    return true;
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(n, int64_t(rows.size()));
  dbtest::ClientCells after = dbtest::ReadWithClient(dir, driver, conn, t, columns);
  ASSERT_EQ(after.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(Sprintf("row %d: %s %v", int64_t(k + 1), rows[k].column, rows[k].value));
    const auto& was = before[int64_t(k + 1)];
    const auto& is = after[int64_t(k + 1)];
    if (!rows[k].notUTF8) {
      EXPECT_EQ(is, was);
      continue;
    }
    for (const auto& [col, cell] : was) {
      if (col == "bl") {
        EXPECT_NE(is.at(col).find("EFBFBD"), std::string::npos) << is.at(col);
      } else {
        EXPECT_EQ(is.at(col), cell) << col;
      }
    }
  }
  EXPECT_EQ(Backup(t, "id"), first);
}

TEST_P(DAOBackup, RestoreBlocksKeysAndCallbacks) {
  std::string a = Table("dao_ra"), b = Table("dao_rb");
  Exec(Sprintf("create table %s (id integer, name varchar(32), extra varchar(8))", a));
  Exec(Sprintf("create table %s (id integer, name varchar(32))", b));
  Exec(Sprintf("insert into %s values (1, 'old', 'e')", a));
  std::string text = a +
                     ",id\n"             // bare LF accepted
                     "id,name,gone\r\n"  // a column the table lacks
                     "[1,\"new\",5]\r\n"
                     "[2,\"two\",6]\r\n"
                     "not json\r\n"
                     "[3]\r\n"
                     "\r\n" +
                     b +
                     ",\r\n"
                     "id,name\r\n"
                     "[1,\"b1\"]\r\n"
                     "[1,\"b1\"]\r\n"
                     "\r\n";
  std::vector<std::string> errs;
  std::vector<std::vector<std::string>> colLists;
  auto [n, err] = Restore(
      text,
      [&](DAOHelper& s, const std::vector<std::string>& cols) {
        EXPECT_EQ(&s, h.get());
        colLists.push_back(cols);
        return true;
      },
      [&](const std::string& line, const Error&) {
        errs.push_back(line);
        return true;
      });
  EXPECT_FALSE(err) << "a parse failure is not the result's error: " << err.Text();
  EXPECT_EQ(n, 5) << "three rows of the first block, two of the second";
  EXPECT_EQ(errs, (std::vector<std::string>{"not json"}));
  EXPECT_EQ(colLists, (std::vector<std::vector<std::string>>{{"id", "name", ""}, {"id", "name"}}));
  EXPECT_EQ(Rows(Sprintf("select id, name, extra from %s order by id", a)),
            (std::vector<std::string>{"1|new|e", "2|two|NULL", "3|NULL|NULL"}));
  EXPECT_EQ(Count(b), 2) << "no keys: INSERT only";
  EXPECT_EQ(h->Updatetable, b);
  EXPECT_EQ(h->Keyfields, "");

  // A table line without "," keeps the key fields in force; the column callback can stop.
  h->Keyfields = "id";
  std::tie(n, err) = Restore(b + "\r\nid,name\r\n[1,\"kept\"]\r\n\r\n");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Rows(Sprintf("select name from %s", b)), (std::vector<std::string>{"kept", "kept"}));
  std::tie(n, err) = Restore(b + ",\r\nid,name\r\n[7,\"x\"]\r\n\r\n",
                             [](DAOHelper&, const std::vector<std::string>&) { return false; });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Count(b), 2);
}

TEST_P(DAOBackup, RestoreRefusesAndReports) {
  std::string a = Table("dao_rr");
  Exec(Sprintf("create table %s (id integer primary key, name varchar(32))", a));
  struct Case {
    const char* name;
    std::string text;
    int64_t restored;
    std::vector<std::string> reported;
    bool resultErr;
  };
  const std::vector<Case> cases = {
      {"table with a statement", "x; drop table y,id\r\nid\r\n[1]\r\n\r\n", 0, {"x; drop table y,id"}, false},
      {"key with an expression", a + ",id or 1=1\r\nid\r\n[1]\r\n\r\n", 0, {a + ",id or 1=1"}, false},
      {"column with an expression", a + ",\r\nid,name=(select 1)\r\n[1,\"x\"]\r\n\r\n", 1, {}, false},
      {"a row that is no array", a + ",\r\nid\r\n{\"id\":2}\r\n\r\n", 0, {"{\"id\":2}"}, false},
      {"duplicate key", a + ",\r\nid,name\r\n[1,\"dup\"]\r\n[3,\"z\"]\r\n\r\n", 1, {"INSERT"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reported;
    auto [n, err] = Restore(c.text, nullptr, [&](const std::string& s, const Error&) {
      reported.push_back(s.rfind("INSERT", 0) == 0 ? std::string("INSERT") : s);
      return true;
    });
    EXPECT_EQ(n, c.restored);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(bool(err), c.resultErr) << err.Text();
  }
  EXPECT_EQ(Rows(Sprintf("select id, name from %s order by id", a)), (std::vector<std::string>{"1|NULL", "3|z"}));

  // A read error of the input comes back with the rows restored so far.
  FailingReader r(a + ",id\r\nid,name\r\n[4,\"d\"]\r\n[5,\"e\"]\r\n");
  auto [n, err] = h->RestoreTable(r);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(err.Text(), "connection reset");
}

INSTANTIATE_TEST_SUITE_P(Drivers, DAOBackup, ::testing::Values("sqlite3", "mysql"), dbtest::DriverName);

}  // namespace
}  // namespace ephgate::db
