#pragma once
// Prepared statements of one driver connection, kept by their SQL text so
// that a text run again with other arguments is not prepared again. Bounded:
// at most kCachedStatements statements, of texts up to kCachedTextBytes; the
// least recently used free one goes first. A statement in use is taken out
// of the free ones until it is given back, so two open results never share
// one. Used by one task at a time, like its connection.
#include <cctype>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ephgate::db::sql {

inline constexpr size_t kCachedStatements = 64;
inline constexpr size_t kCachedTextBytes = 16 * 1024;

// The first word of a statement in upper case (at most 8 letters).
inline std::string FirstWord(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  for (; i < sql.size() && word.size() < 8 && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
    word += char(std::toupper(static_cast<unsigned char>(sql[i])));
  return word;
}

// Whether a statement may change a table's columns (and so what a prepared
// statement or a column list read before it stands for).
inline bool MayChangeSchema(std::string_view sql) {
  std::string word = FirstWord(sql);
  return word == "ALTER" || word == "CREATE" || word == "DROP" || word == "RENAME" || word == "TRUNCATE";
}

template <class Stmt>
class StatementCache {
 public:
  struct Entry {
    std::string sql;
    Stmt* st;
    bool busy;
    bool stale;  // cleared while in use: closed when its use ends
  };

  explicit StatementCache(std::function<void(Stmt*)> close) : close_(std::move(close)) {}
  ~StatementCache() { CloseAll(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The free statement of the text, now in use; null when there is none.
  Entry* Take(std::string_view sql) {
    auto it = by_.find(sql);
    if (it == by_.end() || it->second->busy) return nullptr;
    it->second->busy = true;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &*it->second;
  }

  // A statement just prepared for the text, kept (in use) when the text is
  // short enough and has none kept yet; null when it is not kept: the
  // caller then closes it after its use.
  Entry* Keep(std::string_view sql, Stmt* st) {
    if (sql.size() > kCachedTextBytes || by_.count(sql)) return nullptr;
    lru_.push_front(Entry{std::string(sql), st, true, false});
    by_.emplace(lru_.front().sql, lru_.begin());
    for (auto it = lru_.end(); lru_.size() > kCachedStatements && it != lru_.begin();) {
      --it;
      if (it->busy) continue;
      by_.erase(it->sql);
      close_(it->st);
      it = lru_.erase(it);
    }
    return &lru_.front();
  }

  // The end of a use: the statement is free again, or closed when it failed
  // (ok false) or the cache was cleared meanwhile.
  void Release(Entry* e, bool ok) {
    if (ok && !e->stale) {
      e->busy = false;
      return;
    }
    if (!e->stale) by_.erase(e->sql);
    close_(e->st);
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (&*it == e) {
        lru_.erase(it);
        return;
      }
    }
  }

  // Closes every free statement; those in use are closed when released.
  void Clear() {
    by_.clear();
    for (auto it = lru_.begin(); it != lru_.end();) {
      if (it->busy) {
        it->stale = true;
        ++it;
      } else {
        close_(it->st);
        it = lru_.erase(it);
      }
    }
  }

  // Closes every statement, also those in use: for the connection's end,
  // when no result of it is open any more.
  void CloseAll() {
    by_.clear();
    for (auto& e : lru_) close_(e.st);
    lru_.clear();
  }

  size_t Size() const { return lru_.size(); }
  // Whether a statement of the text is kept (free or in use).
  bool Has(std::string_view sql) const { return by_.count(sql) != 0; }

 private:
  std::function<void(Stmt*)> close_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> by_;
};

}  // namespace ephgate::db::sql
