// The "Device" menu over a scripted DNS-SD daemon: how each instrument is
// named, which one is ticked, and that picking the current one does nothing.
#include "app_fixture.h"
#include "fake_dns_sd.h"

namespace Orrery::Test {
namespace {

class DeviceMenuTest : public AppTest {
protected:
  // Announces a service on the application's browse (operation 0) and
  // answers its resolve (the next operation) with the host.
  void Announce(const std::string& name, const std::string& host) {
    const std::size_t resolve = dnsSd.Count();
    dnsSd.SendBrowse(0, Bonjour::kDnsSdFlagsAdd, name);
    ASSERT_TRUE(dnsSd.WaitForCount(resolve + 1));
    dnsSd.SendResolve(resolve, host, {0xc3, 0x50}, std::string("\0", 1));
  }

  std::vector<juce::PopupMenu::Item> DeviceItems() {
    const juce::PopupMenu menu = app->GetMenuModel()->getMenuForIndex(1, "Device");
    std::vector<juce::PopupMenu::Item> items;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) items.push_back(it.getItem());
    return items;
  }

  FakeDnsSd dnsSd;
};

TEST_F(DeviceMenuTest, InstrumentsAreNamedByServiceAndForeignHostAndTheCurrentOneIsTicked) {
  auto& application = Start();
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  // Two instruments: nothing is connected until the user picks one.
  Announce("Vesk corvalent A", "Veskcorvalent.local.");
  Announce("Vesk corvalent B", "studio-pi.local.");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return DeviceItems().size() == 2; }));

  auto* context = application.GetContext();
  context->connected = true;  // as if A were connected
  context->connectedHostTarget = "Veskcorvalent.local.";
  const auto items = DeviceItems();
  EXPECT_EQ(items[0].itemID, 300);
  EXPECT_EQ(items[0].text, "Vesk corvalent A");
  EXPECT_TRUE(items[0].isTicked);
  EXPECT_EQ(items[1].itemID, 301);
  EXPECT_EQ(items[1].text, "Vesk corvalent B (studio-pi.local.)");
  EXPECT_FALSE(items[1].isTicked);
  EXPECT_TRUE(items[1].isEnabled);

  // The ticked one again: no switch begins.
  application.GetMenuModel()->menuItemSelected(300, 1);
  EXPECT_FALSE(context->busy);
  EXPECT_TRUE(context->connected);
  context->connected = false;
}

}  // namespace
}  // namespace Orrery::Test
