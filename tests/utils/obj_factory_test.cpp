#include "utils/obj_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/panic.h"

namespace ephgate::utils {
namespace {

// What the probe objects and the holder functions did, in order.
std::mutex eventsMu;
std::vector<std::string> events;
std::atomic<int> serial{0};

void note(const std::string& e) {
  std::lock_guard lk(eventsMu);
  events.push_back(e);
}
std::vector<std::string> takeEvents() {
  std::lock_guard lk(eventsMu);
  return std::exchange(events, {});
}

// A configuration text says how the call ends.
Error confResult(const Any& conf) {
  if (conf == Any("unchanged")) return UnChangedErr;
  if (conf == Any("fail")) return Error::New("bad conf");
  return Error();
}

class Probe : public Object {
 public:
  explicit Probe(std::string type) : type_(std::move(type)), n_(++serial) { note(Sprintf("new %s#%d", type_, n_)); }
  std::string tag() const { return Sprintf("#%d", n_); }

 protected:
  std::string type_;
  int n_;
};

// Configurable, notified, closable.
class CfgProbe : public Probe, public IConfigSet, public IObjectNotify, public ICloser {
 public:
  using Probe::Probe;
  Error SetConfig(const Any& conf) override {
    note("conf " + tag() + " " + ToText(conf));
    return confResult(conf);
  }
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override {
    note(Sprintf("notify %s %d %v", tag(), code, arg));
    lastSender = sender;
    return {Any(), Error()};
  }
  Error Close() override {
    note("close " + tag());
    return Error();
  }
  Any lastSender;
};

// Configured through notifications only, closable.
class NotifyProbe : public Probe, public IObjectNotify, public ICloser {
 public:
  using Probe::Probe;
  std::pair<Any, Error> OnObjectNotify(const Any&, int64_t code, const Any& arg) override {
    note(Sprintf("notify %s %d %v", tag(), code, arg));
    return {Any(), code == NotifyCodeConfig ? confResult(arg) : Error()};
  }
  Error Close() override {
    note("close " + tag());
    return Error();
  }
};

// Offers nothing.
class PlainProbe : public Probe {
 public:
  using Probe::Probe;
};

template <class T>
t_createfun maker(const std::string& type) {
  return [type](const AnyList& args) -> std::pair<ObjectRef, Error> {
    if (args.size() != 1 || !args[0].IsString()) return {nullptr, Error::New("want the holder id")};
    return {std::make_shared<T>(type), Error()};
  };
}

class ObjFactoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      ASSERT_FALSE(RegisterCreate("t.cfg", maker<CfgProbe>("t.cfg")));
      ASSERT_FALSE(RegisterCreate("t.notify", maker<NotifyProbe>("t.notify")));
      ASSERT_FALSE(RegisterCreate("t.plain", maker<PlainProbe>("t.plain")));
    });
  }
  void SetUp() override {
    serial = 0;
    takeEvents();
  }
};

const ObjFunc onRelease = [](const ObjectRef& o) { note("release " + std::dynamic_pointer_cast<Probe>(o)->tag()); };
const ObjFunc onCreate = [](const ObjectRef& o) { note("create " + std::dynamic_pointer_cast<Probe>(o)->tag()); };

TEST_F(ObjFactoryTest, DuplicateRegistrationKeepsTheFirst) {
  ASSERT_FALSE(RegisterCreate("t.dup", maker<PlainProbe>("first")));
  testing::internal::CaptureStderr();
  Error err = RegisterCreate("t.dup", maker<PlainProbe>("second"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "t.dup is registed\n");
  EXPECT_EQ(err.Text(), "t.dup is registed!");
  takeEvents();
  auto [obj, cerr] = CreateInstance("t.dup", {Any("id")});
  EXPECT_FALSE(cerr);
  EXPECT_TRUE(obj);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"new first#1"});
}

TEST_F(ObjFactoryTest, UnknownTypeIsNotRegistered) {
  auto [obj, err] = CreateInstance("t.nope", {});
  EXPECT_FALSE(obj);
  EXPECT_EQ(err.Text(), "[t.nope] is not registed!");
}

TEST_F(ObjFactoryTest, ConstructorErrorComesBackUnchanged) {
  const Error boom = Error::New("cannot make");
  ASSERT_FALSE(
      RegisterCreate("t.broken", [boom](const AnyList&) { return std::pair<ObjectRef, Error>{nullptr, boom}; }));
  auto [obj, err] = CreateInstance("t.broken", {});
  EXPECT_EQ(err, boom);
}

TEST_F(ObjFactoryTest, ConstructorMayUseTheRegistry) {
  // No lock is held while a constructor runs: registering and creating from
  // inside one must not deadlock.
  ASSERT_FALSE(RegisterCreate("t.outer", [](const AnyList& args) -> std::pair<ObjectRef, Error> {
    (void)RegisterCreate("t.inner", maker<PlainProbe>("t.inner"));
    return CreateInstance("t.inner", args);
  }));
  auto [obj, err] = CreateInstance("t.outer", {Any("x")});
  EXPECT_FALSE(err);
  EXPECT_TRUE(obj);
  EXPECT_TRUE(DefaultCreateFactory().IsRegistered("t.inner"));
}

TEST_F(ObjFactoryTest, FreshRegistryIsEmpty) {
  auto f = newCreateFactory();
  EXPECT_FALSE(f->IsRegistered("t.cfg"));
  EXPECT_FALSE(f->RegisterCreate("local", maker<PlainProbe>("local")));
  EXPECT_FALSE(DefaultCreateFactory().IsRegistered("local"));
}

// One step on a holder.
struct Step {
  enum Op { Check, Reload, Release } op;
  std::string type;
  Any conf;
};

Error run(ObjPojo& h, const Step& s) {
  switch (s.op) {
    case Step::Check: return h.CheckInnerObject(s.type, onRelease, onCreate);
    case Step::Reload: return h.ReloadConfEx(s.type, s.conf, onRelease, onCreate);
    default: return h.ReleaseObj(onRelease);
  }
}

enum class Held { None, Same, Other };

struct Case {
  const char* name;
  std::vector<Step> setup;  // from a fresh holder; errors there are part of the setup
  Step step;
  const char* err;  // expected error text, "" for none
  std::vector<std::string> events;
  Held held;  // compared with the object held after the setup
  const char* objtype;
};

// A case prints as its name, so that test lists (and ctest's names) stay the same from build to build.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HolderStates : public ObjFactoryTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HolderStates, Step) {
  const Case& c = GetParam();
  auto h = std::make_shared<ObjPojo>("id-1");
  for (const auto& s : c.setup) (void)run(*h, s);
  const ObjectRef before = h->GetObject();
  takeEvents();
  const Error err = run(*h, c.step);
  EXPECT_EQ(err.Text(), c.err);
  EXPECT_EQ(takeEvents(), c.events);
  const ObjectRef after = h->GetObject();
  switch (c.held) {
    case Held::None: EXPECT_FALSE(after); break;
    case Held::Same: EXPECT_TRUE(after && after == before); break;
    case Held::Other: EXPECT_TRUE(after && after != before); break;
  }
  EXPECT_EQ(h->ObjType(), c.objtype);
}

using S = Step;
const Case kCases[] = {
    // CheckInnerObject
    {"CheckCreatesOnFreshHolder", {}, {S::Check, "t.cfg", {}}, "", {"new t.cfg#1", "create #1"}, Held::Other, "t.cfg"},
    {"CheckSameTypeChangesNothing", {{S::Check, "t.cfg", {}}}, {S::Check, "t.cfg", {}}, "", {}, Held::Same, "t.cfg"},
    {"CheckNoneReleasesWithoutNotify",
     {{S::Check, "t.cfg", {}}},
     {S::Check, "NONE", {}},
     "",
     {"release #1"},
     Held::None,
     "NONE"},
    {"CheckEmptyTypeReleases", {{S::Check, "t.cfg", {}}}, {S::Check, "", {}}, "", {"release #1"}, Held::None, ""},
    {"CheckUnknownTypeReleasesAndKeepsName",
     {{S::Check, "t.cfg", {}}},
     {S::Check, "t.gone", {}},
     "[t.gone] is not registed!",
     {"release #1"},
     Held::None,
     "t.gone"},
    {"CheckOtherTypeReplaces",
     {{S::Check, "t.cfg", {}}},
     {S::Check, "t.plain", {}},
     "",
     {"release #1", "new t.plain#2", "create #2"},
     Held::Other,
     "t.plain"},
    {"CheckAfterReleaseCreatesAgain",
     {{S::Check, "t.cfg", {}}, {S::Release, "", {}}},
     {S::Check, "t.cfg", {}},
     "",
     {"new t.cfg#2", "create #2"},
     Held::Other,
     "t.cfg"},
    // ReleaseObj
    {"ReleaseNotifiesAndKeepsType",
     {{S::Check, "t.cfg", {}}},
     {S::Release, "", {}},
     "",
     {"notify #1 1 <nil>", "release #1"},
     Held::None,
     "t.cfg"},
    {"ReleaseOfEmptyHolder", {}, {S::Release, "", {}}, "", {}, Held::None, ""},
    // ReloadConfEx
    {"ReloadCreatesAndConfigures",
     {},
     {S::Reload, "t.cfg", Any("a")},
     "",
     {"new t.cfg#1", "conf #1 a", "create #1"},
     Held::Other,
     "t.cfg"},
    {"ReloadSameTypeConfiguresHeld",
     {{S::Reload, "t.cfg", Any("a")}},
     {S::Reload, "t.cfg", Any("b")},
     "",
     {"conf #1 b"},
     Held::Same,
     "t.cfg"},
    {"ReloadUnchangedOnHeldIsReturned",
     {{S::Reload, "t.cfg", Any("a")}},
     {S::Reload, "t.cfg", Any("unchanged")},
     "UnChangedErr",
     {"conf #1 unchanged"},
     Held::Same,
     "t.cfg"},
    {"ReloadUnchangedOnFreshCountsAsSuccess",
     {},
     {S::Reload, "t.cfg", Any("unchanged")},
     "",
     {"new t.cfg#1", "conf #1 unchanged", "create #1"},
     Held::Other,
     "t.cfg"},
    {"ReloadFailingConfigClosesTheNewObject",
     {},
     {S::Reload, "t.cfg", Any("fail")},
     "bad conf",
     {"new t.cfg#1", "conf #1 fail", "close #1"},
     Held::None,
     "t.cfg"},
    {"ReloadFailingConfigOnHeldKeepsIt",
     {{S::Reload, "t.cfg", Any("a")}},
     {S::Reload, "t.cfg", Any("fail")},
     "bad conf",
     {"conf #1 fail"},
     Held::Same,
     "t.cfg"},
    {"ReloadAfterFailureTriesAgain",
     {{S::Reload, "t.cfg", Any("fail")}},
     {S::Reload, "t.cfg", Any("a")},
     "",
     {"new t.cfg#2", "conf #2 a", "create #2"},
     Held::Other,
     "t.cfg"},
    {"ReloadNoneReleasesWithNotify",
     {{S::Reload, "t.cfg", Any("a")}},
     {S::Reload, "NONE", Any("b")},
     "",
     {"notify #1 1 <nil>", "release #1"},
     Held::None,
     "NONE"},
    {"ReloadUnknownType",
     {{S::Reload, "t.cfg", Any("a")}},
     {S::Reload, "t.gone", Any("b")},
     "[t.gone] is not registed!",
     {"notify #1 1 <nil>", "release #1"},
     Held::None,
     "t.gone"},
    {"ReloadOtherTypeByNotify",
     {{S::Reload, "t.cfg", Any("a")}},
     {S::Reload, "t.notify", Any("b")},
     "",
     {"notify #1 1 <nil>", "release #1", "new t.notify#2", "notify #2 2 b", "create #2"},
     Held::Other,
     "t.notify"},
    {"ReloadNotifyUnchangedOnHeld",
     {{S::Reload, "t.notify", Any("a")}},
     {S::Reload, "t.notify", Any("unchanged")},
     "UnChangedErr",
     {"notify #1 2 unchanged"},
     Held::Same,
     "t.notify"},
    {"ReloadNotifyFailingConfigCloses",
     {},
     {S::Reload, "t.notify", Any("fail")},
     "bad conf",
     {"new t.notify#1", "notify #1 2 fail", "close #1"},
     Held::None,
     "t.notify"},
    {"ReloadPlainNeedsNoConfig",
     {{S::Reload, "t.plain", Any("a")}},
     {S::Reload, "t.plain", Any("fail")},
     "",
     {},
     Held::Same,
     "t.plain"},
    {"ReloadPlainFresh",
     {},
     {S::Reload, "t.plain", Any("fail")},
     "",
     {"new t.plain#1", "create #1"},
     Held::Other,
     "t.plain"},
};

INSTANTIATE_TEST_SUITE_P(Table, HolderStates, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ObjFactoryTest, RetryAfterFailedConstruction) {
  std::atomic<int> calls{0};
  ASSERT_FALSE(RegisterCreate("t.flaky", [&calls](const AnyList&) -> std::pair<ObjectRef, Error> {
    if (++calls == 1) return {nullptr, Error::New("not yet")};
    return {std::make_shared<PlainProbe>("t.flaky"), Error()};
  }));
  ObjPojo h("x");
  EXPECT_EQ(h.CheckInnerObject("t.flaky").Text(), "not yet");
  EXPECT_EQ(h.ObjType(), "t.flaky");
  EXPECT_FALSE(h.GetObject());
  EXPECT_FALSE(h.CheckInnerObject("t.flaky"));
  EXPECT_TRUE(h.GetObject());
}

TEST_F(ObjFactoryTest, ConstructorGetsTheHolderId) {
  Any got;
  ASSERT_FALSE(RegisterCreate("t.idcheck", [&got](const AnyList& args) -> std::pair<ObjectRef, Error> {
    got = Any(args);
    return {std::make_shared<PlainProbe>("t.idcheck"), Error()};
  }));
  ObjPojo h("plug-7");
  ASSERT_FALSE(h.ReloadConf("t.idcheck", Any()));
  EXPECT_EQ(got, Any(AnyList{Any("plug-7")}));
}

TEST_F(ObjFactoryTest, NotificationsComeFromTheHolder) {
  auto h = std::make_shared<ObjPojo>("n");
  ASSERT_FALSE(h->CheckInnerObject("t.cfg"));
  auto probe = std::dynamic_pointer_cast<CfgProbe>(h->GetObject());
  ASSERT_TRUE(probe);
  EXPECT_FALSE(h->ReleaseObj());
  EXPECT_EQ(probe->lastSender, Any(h));
}

TEST_F(ObjFactoryTest, CapabilityHelpersOnObjectsWithoutThem) {
  auto plain = std::make_shared<PlainProbe>("p");
  ObjectRef none;
  for (const ObjectRef& o : {ObjectRef(plain), none}) {
    auto [handled, err] = TrySetConfig(o, Any("x"));
    EXPECT_FALSE(handled);
    EXPECT_FALSE(err);
    auto r = TryObjectNotify(o, Any(), 2, Any("x"));
    EXPECT_FALSE(r.handled);
    EXPECT_FALSE(r.err);
    TryOnCreate(o);
    TryCallBack(o, Any(1), Error::New("e"));
    TryClose(o);
  }
}

TEST_F(ObjFactoryTest, CapabilityHelpersCallThrough) {
  struct Full : Object, IOnCreate, ICallBack {
    void OnCreate() override { note("on-create"); }
    void CallBack(const Any& v, const Error& e) override { note(Sprintf("callback %v %v", v, e)); }
  };
  auto f = std::make_shared<Full>();
  TryOnCreate(f);
  TryCallBack(f, Any(5), Error::New("undeliverable"));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"on-create", "callback 5 undeliverable"}));
  EXPECT_TRUE(ErrIsUnChangedErr(UnChangedErr));
  EXPECT_FALSE(ErrIsUnChangedErr(Error::New("UnChangedErr")));
  EXPECT_FALSE(ErrIsUnChangedErr(Error()));
  EXPECT_EQ(UnChangedErr.Text(), "UnChangedErr");
}

TEST_F(ObjFactoryTest, GroupsAndHolders) {
  auto g = CheckGetObjGroup("test-plugs");
  EXPECT_EQ(g, CheckGetObjGroup("test-plugs"));
  EXPECT_NE(g, CheckGetObjGroup("test-other"));
  EXPECT_FALSE(FindObjPojoByGroup(*g, "a"));
  auto a = CheckGetObjPojoByGroup(*g, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Id(), "a");
  EXPECT_EQ(a->ObjType(), "");
  EXPECT_FALSE(a->GetObject());
  EXPECT_EQ(CheckGetObjPojoByGroup(*g, "a"), a);
  EXPECT_EQ(FindObjPojoByGroup(*g, "a"), a);
  g->Set(Any("not-a-holder"), Any(3));
  EXPECT_FALSE(FindObjPojoByGroup(*g, "not-a-holder"));
  EXPECT_THROW(CheckGetObjPojoByGroup(*g, "not-a-holder"), PanicError);
}

// Factory variables ------------------------------------------------------------

TEST(FactoryVars, InvokeFunctionsAndPlainValues) {
  auto [ok, v] = InvokeFactoryVarFunc("fv.missing", Any(), {});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(v.IsNil());

  FactoryVarMap().Store(Any("fv.plain"), Any(42));
  std::tie(ok, v) = InvokeFactoryVarFunc("fv.plain", Any(), {});
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, Any(42));

  RegisterFactoryVarFunc("fv.echo",
                         [](const Any& sender, const AnyList& args) { return Any(AnyList{sender, Any(args)}); });
  std::tie(ok, v) = InvokeFactoryVarFunc("fv.echo", Any("me"), {Any(1), Any(2)});
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, Any(AnyList{Any("me"), Any(AnyList{Any(1), Any(2)})}));

  RegisterFactoryVarFunc("fv.echo", [](const Any&, const AnyList&) { return Any("replaced"); });
  std::tie(ok, v) = InvokeFactoryVarFunc("fv.echo", Any(), {});
  EXPECT_EQ(v, Any("replaced"));
}

TEST(FactoryVars, ReplacePlaceholder) {
  RegisterFactoryVarFunc("startup.cmd-addr", [](const Any&, const AnyList&) { return Any("8080"); });
  RegisterFactoryVarFunc("fv.self", [](const Any&, const AnyList&) { return Any("x$$fv.self$$"); });
  RegisterFactoryVarFunc("fv.a", [](const Any&, const AnyList&) { return Any("<$$fv.b$$>"); });
  RegisterFactoryVarFunc("fv.b", [](const Any&, const AnyList&) { return Any("B"); });
  FactoryVarMap().Store(Any("fv.int"), Any(7));
  FactoryVarMap().Store(Any("fv.uint"), Any(7u));  // no text form: ""
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"listen $$startup.cmd-addr$$", "listen 8080"},
      {"$$startup.cmd-addr$$/$$startup.cmd-addr$$", "8080/8080"},
      {"a $$fv.nope$$ b", "a $$fv.nope$$ b"},
      {"$$fv.nope$$ $$startup.cmd-addr$$ $$fv.nope$$", "$$fv.nope$$ 8080 $$fv.nope$$"},
      {"$$fv.self$$", "x$$fv.self$$"},  // expanded once, so the call ends
      {"$$fv.a$$", "<B>"},
      {"n=$$fv.int$$ u=$$fv.uint$$", "n=7 u="},
      {"no marks", "no marks"},
      {"$$startup.cmd-addr", "$$startup.cmd-addr"},
      {"$$$$ $$startup.cmd-addr$$", "$$$$ $$startup.cmd-addr$$"},  // an empty placeholder ends the scan
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePlaceholder(c.in, "$$", "$$"), c.out) << c.in;
  EXPECT_EQ(ReplacePlaceholder("{startup.cmd-addr}", "{", "}"), "8080");
}

// Concurrency ------------------------------------------------------------------

TEST(ConcurrencyObjFactory, FirstUsesShareOneHolder) {
  auto g = CheckGetObjGroup("test-concurrent");
  constexpr int kThreads = 8;
  std::vector<ObjPojoPtr> got(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] { got[size_t(i)] = CheckGetObjPojoByGroup(*CheckGetObjGroup("test-concurrent"), "same"); });
  }
  for (auto& t : ts) t.join();
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(FindObjPojoByGroup(*g, "same"), got[0]);
}

TEST(ConcurrencyObjFactory, RegistryUnderConcurrentUse) {
  ASSERT_FALSE(RegisterCreate(
      "t.conc", [](const AnyList&) -> std::pair<ObjectRef, Error> { return {std::make_shared<Object>(), Error()}; }));
  std::atomic<int> made{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        if (auto [o, err] = CreateInstance("t.conc", {}); o && !err) ++made;
        if (k % 50 == 0) (void)RegisterCreate(Sprintf("t.conc.%d.%d", i, k), maker<PlainProbe>("t.conc"));
      }
    });
  }
  // Holders read from other tasks while one task reloads them.
  auto h = std::make_shared<ObjPojo>("shared");
  std::thread reader([&] {
    for (int k = 0; k < 200; ++k) (void)h->GetObject(), (void)h->ObjType();
  });
  for (int k = 0; k < 200; ++k) (void)h->ReloadConf(k % 2 ? "t.conc" : "NONE", Any());
  reader.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 800);
}

}  // namespace
}  // namespace ephgate::utils
