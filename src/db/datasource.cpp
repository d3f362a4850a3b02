#include "db/datasource.h"

#include <map>
#include <mutex>
#include <string_view>

#include "base/format.h"
#include "base/no_destructor.h"
#include "db/sql_literal.h"

namespace ephgate::db {

namespace {

struct Tables {
  std::shared_mutex dsConfigLock;
  std::map<std::string, dbconfig_item> dsConfigMap;  // guarded by dsConfigLock
  std::shared_mutex dbConnLock;
  std::map<std::string, DBConnItemPtr> dbConnMap;  // guarded by dbConnLock
};

// Process-wide, never destroyed.
Tables& tables() {
  static NoDestructor<Tables> t;
  return *t;
}

std::string replaceDBName(std::string s, const std::string& name) {
  static constexpr std::string_view ph = "$dbname$";
  for (size_t p = s.find(ph); p != std::string::npos; p = s.find(ph, p + name.size())) s.replace(p, ph.size(), name);
  return s;
}

}  // namespace

void RegisterDatasourceConfig(const dbconfig_item& cfg) {
  auto& t = tables();
  std::unique_lock lk(t.dsConfigLock);
  t.dsConfigMap.insert_or_assign(cfg.id, cfg);
}

std::optional<dbconfig_item> getDatasourceConfig(const std::string& id) {
  auto& t = tables();
  std::shared_lock lk(t.dsConfigLock);
  auto it = t.dsConfigMap.find(id);
  if (it == t.dsConfigMap.end()) return std::nullopt;
  return it->second;
}

DBConnItemPtr checkCreateDBConn(const std::string& connid, const std::string& datasourceid) {
  auto& t = tables();
  {
    std::shared_lock lk(t.dbConnLock);
    auto it = t.dbConnMap.find(connid);
    if (it != t.dbConnMap.end()) return it->second;
  }
  std::unique_lock lk(t.dbConnLock);
  auto& slot = t.dbConnMap[connid];
  if (!slot) {
    slot = std::make_shared<dbconn_item>();
    slot->id = connid;
    slot->datasourceid = datasourceid;
  }
  return slot;
}

std::pair<sql::DBPtr, Error> OpenDBConnEx(const std::string& connid, const std::string& datasourceid,
                                          const std::string& dbname) {
  // The name goes into a connection text: only a plain name may.
  if (!dbname.empty() && !IsPlainIdentifier(dbname)) return {nullptr, Errorf("invalid database name %q", dbname)};
  DBConnItemPtr item = checkCreateDBConn(connid, datasourceid);
  {
    std::shared_lock lk(item->lock);
    if (item->db && item->datasourceid == datasourceid && item->repldbname == dbname) return {item->db, Error()};
  }
  std::unique_lock lk(item->lock);
  if (item->db && item->datasourceid == datasourceid && item->repldbname == dbname) return {item->db, Error()};
  auto cfg = getDatasourceConfig(datasourceid);
  if (!cfg) return {nullptr, Errorf("Datasource[%s] not config!", datasourceid)};
  auto [db, err] = sql::Open(cfg->drivername, replaceDBName(cfg->connstring, dbname));
  if (err) return {nullptr, err};
  // The replaced handle stays open for the wrappers still using it.
  item->db = db;
  item->datasourceid = datasourceid;
  item->repldbname = dbname;
  item->config = std::move(cfg);
  return {db, Error()};
}

std::optional<dbconfig_item> GetDBConnConfig(const std::string& connid) {
  auto& t = tables();
  DBConnItemPtr item;
  {
    std::shared_lock lk(t.dbConnLock);
    auto it = t.dbConnMap.find(connid);
    if (it == t.dbConnMap.end()) return std::nullopt;
    item = it->second;
  }
  std::shared_lock lk(item->lock);
  return item->config;
}

}  // namespace ephgate::db
