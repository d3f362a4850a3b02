#pragma once
// Data sources: named database configurations, and connection ids that name
// one shared, cached handle opened from a data source for one database name.
// OpenDBConnEx opens the handle on first use and again whenever the data
// source or the database name asked for changes; the cache never closes a
// handle it replaces: it closes when its last user lets go.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "db/sql.h"

namespace ephgate::db {

struct dbconfig_item {
  std::string id;
  // Connection text of the driver; "$dbname$" stands for the database name
  // asked for. It may hold a password: it never reaches an error or a log.
  std::string connstring;
  std::string drivername;
  std::string dbtype;
  std::string field_prefix;
  std::string field_suffix;
};

struct dbconn_item {
  mutable std::shared_mutex lock;
  std::string id;
  std::string datasourceid;             // guarded by lock
  std::string repldbname;               // guarded by lock
  sql::DBPtr db;                        // guarded by lock
  std::optional<dbconfig_item> config;  // guarded by lock
};
using DBConnItemPtr = std::shared_ptr<dbconn_item>;

// Adds a configuration, or replaces the one with the same id.
void RegisterDatasourceConfig(const dbconfig_item& cfg);
std::optional<dbconfig_item> getDatasourceConfig(const std::string& id);
// The cache entry of a connection id, made on first use.
DBConnItemPtr checkCreateDBConn(const std::string& connid, const std::string& datasourceid);
// The shared handle of the connection id for the data source and database
// name. A database name other than "" must be a plain identifier.
std::pair<sql::DBPtr, Error> OpenDBConnEx(const std::string& connid, const std::string& datasourceid,
                                          const std::string& dbname);
// The configuration the connection id's handle was opened with, if any.
std::optional<dbconfig_item> GetDBConnConfig(const std::string& connid);

}  // namespace ephgate::db
