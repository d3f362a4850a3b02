// The MessagePack and BSON readers on any bytes: no crash, and what they read
// writes bytes that read back to a tree that writes the same bytes again, and
// those bytes read as an equal tree. (The first tree itself may differ in what
// the encoding cannot hold: a time clamped to the node's range at a fraction
// of a millisecond.) The first byte picks the codec (bit 2: BSON) and the
// reader's modes (value cache, shared input).
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "value/binary/bson_reader.h"
#include "value/binary/msgpack_reader.h"
#include "value/tree/tq_value.h"

using namespace ephgate;
using namespace ephgate::value;

namespace {

std::string json(const TqValuePtr& v) {
  std::string s;
  v->ToJson(false, EscapeUnicode, true, s);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool useCache = mode & 1, share = mode & 2, bson = mode & 4;
  auto node = [&] { return useCache ? NewCacheValue(TypeObject) : NewObject(false); };
  auto load = [&](const TqValuePtr& v, std::span<const uint8_t> in) {
    return bson ? v->LoadFromBson(in, share) : v->LoadFromMsgPack(in, share);
  };
  auto write = [&](const TqValuePtr& v) { return bson ? v->ToBson() : v->ToMsgPack(); };

  // A node of its own, not the shared null: the top value goes into it.
  auto first = node();
  if (load(first, std::span<const uint8_t>(data + 1, size - 1))) return 0;
  const Bytes once = write(first);
  auto second = node();
  Error err = load(second, once);
  FUZZ_CHECK(!err, "the written bytes do not read: %s", err.Text().c_str());
  const Bytes twice = write(second);
  FUZZ_CHECK(twice == once, "written twice, the bytes differ:\n%s\n%s", json(first).c_str(), json(second).c_str());
  auto third = node();
  FUZZ_CHECK(!load(third, twice), "the bytes written twice do not read");
  FUZZ_CHECK(second->Equal(third.get()), "the written bytes read as another tree:\n%s\n%s", json(second).c_str(),
             json(third).c_str());
  return 0;
}
