// Truncated, mutated and random MessagePack and BSON input: a read either
// fails with an error or gives a tree, whose encoding reads back and is
// stable. Meant for the sanitizer build.
#include <gtest/gtest.h>

#include <random>

#include "value/binary/bson_reader.h"
#include "value/binary/bson_writer.h"
#include "value/binary/codec_test_util.h"
#include "value/binary/msgpack_reader.h"
#include "value/binary/msgpack_writer.h"

namespace ephgate::value {
namespace {

struct Format {
  const char* name;
  Error (TqValue::*load)(std::span<const uint8_t>, bool);
  Bytes (TqValue::*write)(Bytes) const;
};

const Format kFormats[] = {
    {"msgpack", &TqValue::LoadFromMsgPack, &TqValue::ToMsgPack},
    {"bson", &TqValue::LoadFromBson, &TqValue::ToBson},
};

// A document with every kind both formats carry.
TqValuePtr sampleTree() {
  TqValuePtr root = NewValue(TypeObject);
  root->SetKeyInt("i", -70000);
  root->SetKeyInt("big", int64_t{1} << 40);
  root->SetKeyDouble("d", 2.5);
  root->SetKeyFloat("f", 0.5f);
  root->SetKeyString("s", "a text longer than twenty-two bytes");
  root->SetKeyTime("t", Time::Unix(1600000000, 123000000));
  root->SetKeyBool("y", true);
  root->SetKeyValue("n", TqValuePtr(SharedNull()));
  root->SetKeyValue("bin", testutil::BinNode("0123456789ab", 7));
  root->SetKeyValue("ext", testutil::ExtNode(0x80, "payload", 5));
  TqValuePtr arr = root->ForcePath(TypeArray, {"o", "list"});
  arr->SetIndexInt(-1, 1);
  arr->SetIndexString(-1, "x");
  arr->Append(TypeObject)->SetKeyBool("z", false);
  arr->Append(TypeArray);
  return root;
}

void checkOne(const Format& f, const Bytes& in, bool cache, bool share) {
  TqValuePtr n = cache ? NewCacheValue(TypeObject) : NewValue(TypeObject);
  if ((n.get()->*f.load)(in, share)) return;
  Bytes once = (n.get()->*f.write)(Bytes());
  TqValuePtr again = NewValue(TypeObject);
  ASSERT_FALSE((again.get()->*f.load)(once, false)) << f.name << " " << testutil::ToHex(in);
  ASSERT_EQ((again.get()->*f.write)(Bytes()), once) << f.name << " " << testutil::ToHex(in);
}

TEST(CodecFuzz, Truncations) {
  for (const Format& f : kFormats) {
    Bytes doc = (sampleTree().get()->*f.write)(Bytes());
    for (size_t n = 0; n <= doc.size(); ++n) {
      checkOne(f, Bytes(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(n)), n % 2 == 0, n % 3 == 0);
      checkOne(f, Bytes(doc.begin() + static_cast<std::ptrdiff_t>(n), doc.end()), n % 2 == 1, n % 3 == 1);
    }
  }
}

TEST(CodecFuzz, Mutations) {
  std::mt19937_64 rng(5);
  for (const Format& f : kFormats) {
    Bytes doc = (sampleTree().get()->*f.write)(Bytes());
    for (int i = 0; i < 20000; ++i) {
      Bytes m = doc;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        size_t at = rng() % m.size();
        uint8_t b = static_cast<uint8_t>(rng());
        switch (rng() % 4) {
          case 0: m[at] = b; break;
          case 1: m[at] ^= static_cast<uint8_t>(1u << (b % 8)); break;
          case 2: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), b); break;
        }
        if (m.empty()) m.push_back(b);
      }
      checkOne(f, m, i % 2 == 0, i % 5 == 0);
    }
  }
}

TEST(CodecFuzz, RandomBytes) {
  std::mt19937_64 rng(9);
  for (const Format& f : kFormats) {
    for (int i = 0; i < 20000; ++i) {
      Bytes m(1 + rng() % 64);
      for (uint8_t& b : m) b = static_cast<uint8_t>(rng());
      // Plausible sizes make BSON get past its first check.
      if (f.load == &TqValue::LoadFromBson && i % 2 == 0) {
        uint32_t n = static_cast<uint32_t>(m.size());
        for (size_t k = 0; k < 4 && k < m.size(); ++k) m[k] = static_cast<uint8_t>(n >> (8 * k));
      }
      checkOne(f, m, i % 2 == 0, i % 3 == 0);
    }
  }
}

}  // namespace
}  // namespace ephgate::value
