#pragma once
// The topic lists of the topic protocol: splitting a comma-separated list, the
// limit on the topics of one connection, the names of a subscribe or
// unsubscribe command, and the answer to a refused command.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"

namespace ephgate::net {

// The names of a comma-separated topic list, each trimmed; empty names are
// left out. With a limit, splitting stops at limit + 1 names.
std::vector<std::string> SplitTopicList(std::string_view list, size_t limit = SIZE_MAX);

// The topics one connection may hold, and the names one command may carry.
inline constexpr size_t kWsTopicsMax = 1024;

// The names of a subscribe or unsubscribe command of a connection holding
// held topics (has tells which), or the error answer when the command carries
// more than max names or would make the connection hold more than max.
std::pair<std::vector<std::string>, Error> TopicCommandNames(std::string_view list, bool subscribe, size_t held,
                                                             size_t max,
                                                             const std::function<bool(const std::string&)>& has);
// The answer to a refused topic command: "code" 1, "n" 0 and the reason as
// "msg" (the command's names are not echoed).
AnyList TopicRefusal(const Error& why);

}  // namespace ephgate::net
