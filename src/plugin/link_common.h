#pragma once
// What the two link kinds (InnerEx, InnerOutput) share: the delivery routes
// to a target chosen by its capabilities, the periodic task of a link, and
// JSON reports made from a template.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "tasks/subscribe_center.h"
#include "value/super/super_value.h"

namespace ephgate::plugin {

// A function of a link's periodic task (tick, start, stop); may be empty.
using LinkTaskFunc = std::function<void()>;

namespace linkdetail {

enum class Route { Dispatch, Centre, OwnCentre, SendKVs };

// The first route of order that the target offers.
struct RouteHit {
  Route route;
  ObjectRef target;
  tasks::SubscribeCenterPtr centre;  // Centre and OwnCentre
};
std::optional<RouteHit> pickRoute(const ObjectRef& target, std::initializer_list<Route> order);
// Hands the data on by the route: IDispatchData and a centre get (topic,
// sender, data, tag), ISendKVs (topic, [data]). A centre reports no error.
Error deliver(const RouteHit& hit, const std::string& topic, const Any& sender, const Any& data, const Any& tag);

// The subscription routes: ISubscribe (a centre offers it too), else the
// target's lent centre. Whether one fitted.
bool subscribeOn(const ObjectRef& target, const std::string& topic, const Any& subscriber,
                 const tasks::SubscribeCallBack& cb);
bool unsubscribeOn(const ObjectRef& target, const std::string& topic, const Any& subscriber);

// The template with the file-name placeholders, "$plugid$" (the owner's id,
// "" without owner) and "$now$" replaced.
std::string expandTemplate(const std::string& templ, const ObjectRef& owner);
// The expanded template parsed as JSON; a new empty object when it is empty
// or does not parse.
value::SuperValue reportFromTemplate(const std::string& templ, const ObjectRef& owner);

// The target of a link: an id and the object found for it. The object is
// cached; when the plugin under the id has since been released or replaced,
// Get looks it up again. An object given with Pin stays until the id changes
// or the target is cleared. After Freeze (the link released) nothing is
// cached any more.
class linkTarget {
 public:
  ObjectRef Get();
  ObjectRef Cached() const;
  std::string ID() const;
  // Takes the id and forgets the object; with lookup, looks it up at once.
  void SetID(const std::string& id, bool lookup);
  void Pin(const ObjectRef& obj);
  // Forgets the object and the id.
  void Clear();
  // Forgets the object and caches none from now on.
  void Freeze();

 private:
  mutable std::mutex mu_;
  ObjectRef plug_;
  bool pinned_ = false;
  bool frozen_ = false;
  std::string id_;
};

// The periodic task of a link: "interval" seconds on the time wheel's whole
// second grid, named "obj_<link number>". Every change of the interval starts
// a new generation; a task of an old generation, or of a released or freed
// link, calls its on-stop function once at its next run and ends.
class periodicTask {
 public:
  // Applies interval n (seconds). released tells whether the link is
  // released or gone; the task holds nothing else of the link.
  void apply(int64_t n, uint32_t dna, std::function<bool()> released, LinkTaskFunc onTick, LinkTaskFunc onStart,
             LinkTaskFunc onStop);
  int64_t Interval() const;

 private:
  mutable std::mutex mu_;
  int64_t interval_ = 0;
  std::shared_ptr<std::atomic<int64_t>> gen_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace linkdetail
}  // namespace ephgate::plugin
