#pragma once
// The built-in drivers of the SQL client interface.
#include <memory>

#include "db/sql.h"

namespace ephgate::db::sql {

std::shared_ptr<Driver> NewSQLiteDriver();
std::shared_ptr<Driver> NewMySQLDriver();

// The wall-clock text of a time in the local zone, as drivers store
// date-times: "2006-01-02 15:04:05" with the fraction when there is one.
std::string LocalDateTimeText(const Time& t);

}  // namespace ephgate::db::sql
