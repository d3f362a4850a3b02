#include <gtest/gtest.h>

#include "plugin/link_fakes.h"
#include "plugin/plg_base.h"
#include "plugin/plg_file_loader.h"
#include "plugin/plugin_fakes.h"

using namespace ephgate;
using namespace ephgate::plugin;
using plugtest::JSON;

namespace {

TEST(PlgBase, IdAndSequenceNumber) {
  auto a = std::make_shared<PlgBase>();
  auto b = std::make_shared<PlgBase>("b");
  EXPECT_EQ(a->PlugDNA(), 0u);
  a->SetPlugID("one");
  uint32_t dna = a->PlugDNA();
  EXPECT_NE(dna, 0u);
  a->SetPlugID("two");
  EXPECT_EQ(a->GetPlugID(), "two");
  EXPECT_EQ(a->String(), "two");
  EXPECT_EQ(a->PlugDNA(), dna);
  EXPECT_EQ(a->CheckDNA(), dna);
  EXPECT_NE(b->CheckDNA(), 0u);
  EXPECT_NE(b->CheckDNA(), dna);
  EXPECT_EQ(b->GetPlugID(), "b");
  // The loader takes its number when it is made.
  auto [l, err] = CreatePlgFileLoaderFunc({Any("ldr"), Any(1)});
  ASSERT_TRUE(err.IsNil());
  auto ldr = std::dynamic_pointer_cast<PlgFileLoader>(l);
  EXPECT_NE(ldr->PlugDNA(), 0u);
  EXPECT_EQ(ldr->GetPlugID(), "ldr");
  EXPECT_EQ(std::dynamic_pointer_cast<PlgFileLoader>(CreatePlgFileLoaderFunc({Any(5)}).first)->GetPlugID(), "");
}

TEST(PlgBase, LinksAreMadeOnUseAndDroppedOnRelease) {
  auto p = std::make_shared<PlgBase>("base-1");
  auto target = std::make_shared<plugtest::SubT>();
  EXPECT_TRUE(p->ReloadInputConf(value::SuperValue(), nullptr).IsNil());
  EXPECT_EQ(p->InputEx(), nullptr);
  EXPECT_EQ(p->RealPlg(), nullptr);

  // Without an owner the status output link gives "$plugid$" no text.
  EXPECT_TRUE(p->ReloadStatusOConf(JSON(R"({"templ":"[$plugid$]"})"), nullptr, nullptr, nullptr).IsNil());
  EXPECT_EQ(p->StatusOutputEx()->GetTempl(), "[]");
  EXPECT_TRUE(p->ReloadOutputConf(JSON(R"({"templ":"[$plugid$]"})")).IsNil());
  EXPECT_EQ(p->OutputEx()->GetTempl(), "[]");

  ASSERT_TRUE(p->ReloadInputConf(JSON(R"({"id":"base-in","topic":"in"})"), nullptr).IsNil());
  ASSERT_NE(p->InputEx(), nullptr);
  EXPECT_EQ(p->RealPlg(), p);
  EXPECT_EQ(p->InputEx()->GetTempl(), "");
  p->InputEx()->SetPlug(target);
  EXPECT_TRUE(p->InputEx()->Subscribe("in", nullptr).IsNil());
  EXPECT_TRUE(p->ReloadStatusConf(JSON(R"({"id":"base-st"})")).IsNil());
  auto status = p->StatusEx();

  EXPECT_TRUE(p->Close().IsNil());
  EXPECT_TRUE(p->IsRelease());
  EXPECT_EQ(p->InputEx(), nullptr);
  EXPECT_EQ(p->OutputEx(), nullptr);
  EXPECT_EQ(p->StatusOutputEx(), nullptr);
  EXPECT_EQ(p->StatusEx(), status);  // the status link stays
  EXPECT_EQ(target->got().back().route, "unsub");
  p->Release();
  EXPECT_TRUE(p->IsRelease());
}

}  // namespace
