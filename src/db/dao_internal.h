#pragma once
// Small pieces shared by the sources of DAOHelper.
#include <string>
#include <string_view>

namespace ephgate::db::daointernal {

inline const char* const kNoTable = "请指定更新表名";
inline const char* const kNoData = "请指定更新的数据";
inline const char* const kNoCondition = "没有指定删除条件";

// The list with ";" appended unless it is empty or ends with one.
std::string Terminated(std::string s);

}  // namespace ephgate::db::daointernal
