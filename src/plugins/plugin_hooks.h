#pragma once
// Small pieces the network plugins share: the answer to the framework's
// notifications and the one-shot claim of a status page answer.
#include <cstdint>
#include <functional>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "net/http/rec.h"
#include "value/super/super_value.h"

namespace ephgate::plugins {

// Code 2 hands a configuration value to reload (anything else gives
// "非法的JSON配置"), code 1 calls release; other codes do nothing.
std::pair<Any, Error> NotifyReloadOrRelease(int64_t code, const Any& arg,
                                            const std::function<Error(const value::SuperValue&)>& reload,
                                            const std::function<void()>& release);

// Takes the record's one answer for a page written straight to its writer;
// false when an answer was given already or there is no writer.
bool ClaimAnswer(net::HttpRec& rec);

}  // namespace ephgate::plugins
