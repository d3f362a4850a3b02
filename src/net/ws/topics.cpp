#include "net/ws/topics.h"

#include <set>

#include "base/format.h"
#include "utils/text.h"

namespace ephgate::net {

std::vector<std::string> SplitTopicList(std::string_view list, size_t limit) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size() && out.size() <= limit) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string name = utils::Trim(list.substr(pos, comma - pos));
    if (!name.empty()) out.push_back(std::move(name));
    pos = comma + 1;
  }
  return out;
}

std::pair<std::vector<std::string>, Error> TopicCommandNames(std::string_view list, bool subscribe, size_t held,
                                                             size_t max,
                                                             const std::function<bool(const std::string&)>& has) {
  std::vector<std::string> names = SplitTopicList(list, max);
  if (names.size() > max) return {{}, Error::New(Sprintf("通道数超过上限(%d)", Any::Uint64(max)))};
  if (subscribe) {
    std::set<std::string_view> fresh;
    for (const std::string& n : names)
      if (!has(n)) fresh.insert(n);
    if (held + fresh.size() > max) return {{}, Error::New(Sprintf("订阅通道数超过上限(%d)", Any::Uint64(max)))};
  }
  return {std::move(names), {}};
}

AnyList TopicRefusal(const Error& why) {
  return AnyList{Any("code"), Any(1), Any("n"), Any::Int64(0), Any("msg"), Any(why.Text())};
}

}  // namespace ephgate::net
