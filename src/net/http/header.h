#pragma once
// Header: the multi-valued HTTP header map of requests and answers.
//
// Keys are kept in canonical form ("content-type" -> "Content-Type"); every
// operation canonicalises the key it is given, so lookups ignore case. A key
// may be present with an empty value (Get gives "" and Has gives true), which
// differs from an absent key. Values keep the order they were added in; keys
// are iterated in byte order.
//
// A header may be filled on its first use from fields held elsewhere (a
// server's parsed request, see FillLater), so that answering a request whose
// header no one reads copies none of it. Every operation fills it first; the
// fill is safe from several reading threads at once, as reading a header is.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ephgate::net {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the others lower case. A key holding a byte that may not
// appear in a header name (blank, colon, control, non-ASCII...) is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// True when s is a valid header field name (an HTTP token, not empty).
bool ValidHeaderFieldName(std::string_view s);
// True when s may be sent as a header field value (no CR, LF or NUL).
bool ValidHeaderFieldValue(std::string_view s);

class Header {
 public:
  using ValueList = std::vector<std::string>;
  using Map = std::map<std::string, ValueList, std::less<>>;

  Header() = default;
  // A copy or a move takes the fields of a header still to be filled.
  Header(const Header& o) : m_((o.ready(), o.m_)) {}
  Header(Header&& o) : m_((o.ready(), std::move(o.m_))) {}
  Header& operator=(const Header& o);
  Header& operator=(Header&& o);

  // The first value of the key; "" when absent (or present with "").
  std::string Get(std::string_view key) const;
  // All values of the key in order; an empty list when absent.
  const ValueList& Values(std::string_view key) const;
  // True when the key is present, also with an empty value.
  bool Has(std::string_view key) const;
  // Replaces all values of the key by the one value.
  void Set(std::string_view key, std::string_view value);
  // Replaces all values of the key by the list (an empty list keeps the key
  // present with no value, as a map entry with an empty list does).
  void SetValues(std::string_view key, ValueList values);
  // Appends a value to the key's list.
  void Add(std::string_view key, std::string_view value);
  // Removes the key with all its values.
  void Del(std::string_view key);

  // Access under the exact key given, without canonicalisation (for keys that
  // must keep their own spelling, like the platform's raw map access).
  const ValueList* RawValues(std::string_view key) const;
  void RawSet(std::string key, ValueList values);

  size_t Len() const {
    ready();
    return m_.size();
  }
  bool Empty() const {
    ready();
    return m_.empty();
  }
  void Clear() {
    dropPending();
    m_.clear();
  }

  // Entries of emptied headers with their storage, for refilling a header
  // without allocating (a connection's next request).
  using Spare = std::vector<Map::node_type>;
  // Empties the header, keeping its small entries in spare (a few at most).
  void ClearInto(Spare& spare);
  // Add, with the storage of a new key's entry taken from spare.
  void AddFrom(Spare& spare, std::string_view key, std::string_view value);
  // Set and Add take the storage of a new key's entry from spare (while it
  // holds one) from now on; spare must outlive the header. For a header
  // filled anew for each answer, emptied by ClearInto(spare). Copies and
  // moves do not take it along.
  void TakeEntriesFrom(Spare* spare) { keep_ = spare; }

  // Fields that fill a header when it is first used: Fill calls add(to, key,
  // value) for each field in order (keys as received; they are canonicalised
  // as Add does).
  class Source {
   public:
    using AddFn = void (*)(void* to, std::string_view key, std::string_view value);
    virtual void Fill(AddFn add, void* to) const = 0;

   protected:
    ~Source() = default;
  };
  // Empties the header (its entries into spare) and has it filled from src
  // on first use, with the storage of its entries taken from spare. src and
  // spare must stay valid until then, or until the header is emptied or
  // assigned (which drop the fill).
  void FillLater(const Source* src, Spare* spare);
  // Fills the header now when it waits for its fields (before they go away).
  void Fill() const { ready(); }

  const Map& Entries() const {
    ready();
    return m_;
  }
  Map::const_iterator begin() const {
    ready();
    return m_.begin();
  }
  Map::const_iterator end() const {
    ready();
    return m_.end();
  }

  // Calls fn for each key with its values in key order until fn returns false.
  void Range(const std::function<bool(const std::string& key, const ValueList& values)>& fn) const;

  // The header in wire form: one "Key: value\r\n" line per value, keys in byte
  // order. Line breaks inside values are replaced by blanks so that a value can
  // never start a header line of its own.
  std::string WireText() const;
  // The wire lines of one key's values, as WireText writes them, appended to
  // out (so that an answer's head is written without a copy of its header).
  static void AppendWireLines(std::string& out, std::string_view key, const ValueList& values);

  bool operator==(const Header& o) const {
    ready();
    o.ready();
    return m_ == o.m_;
  }

 private:
  // fill_: 0 filled, else the fill waits (kPending) or is under way.
  static constexpr uint8_t kPending = 1;
  static constexpr uint8_t kFilling = 2;
  void ready() const {
    if (fill_.load(std::memory_order_acquire) != 0) fillNow();
  }
  void fillNow() const;
  void dropPending() {
    if (fill_.load(std::memory_order_relaxed) == 0) return;
    src_ = nullptr;
    spare_ = nullptr;
    fill_.store(0, std::memory_order_relaxed);
  }
  void addFromSpare(Spare& spare, std::string_view key, std::string_view value);

  mutable Map m_;
  mutable std::atomic<uint8_t> fill_{0};
  mutable const Source* src_ = nullptr;
  mutable Spare* spare_ = nullptr;
  Spare* keep_ = nullptr;  // see TakeEntriesFrom
};

}  // namespace ephgate::net
