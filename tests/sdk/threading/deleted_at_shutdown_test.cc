/*
 * Checks that DeleteAllInstances destroys every registered DeletedAtShutdown object newest first,
 * that a plain delete takes an object out of the registry, and that an object made by a destructor
 * during the sweep is destroyed in the same sweep.
 */
#include "Threading/DeletedAtShutdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> gDeleted;

class Singleton : public Orrery::DeletedAtShutdown {
public:
  explicit Singleton(std::string name, bool registersAnother = false)
      : name_(std::move(name)), registersAnother_(registersAnother) {}
  ~Singleton() override {
    gDeleted.push_back(name_);
    // With "handler" this makes "handler successor" while the sweep runs, and the expected order
    // puts it right after "handler" and before the older "context".
    if (registersAnother_) new Singleton(name_ + " successor");
  }

private:
  std::string name_;
  bool registersAnother_;
};

TEST(DeletedAtShutdownTest, DeletesNewestFirstIncludingInstancesMadeDuringShutdown) {
  gDeleted.clear();
  new Singleton("context");
  new Singleton("handler", true);
  auto* early = new Singleton("early");
  new Singleton("newest");
  delete early;  // leaves the registry; not deleted twice
  Orrery::DeletedAtShutdown::DeleteAllInstances();
  EXPECT_EQ(gDeleted,
            (std::vector<std::string>{"early", "newest", "handler", "handler successor", "context"}));

  // The registry is made again on the next use.
  gDeleted.clear();
  new Singleton("after");
  Orrery::DeletedAtShutdown::DeleteAllInstances();
  EXPECT_EQ(gDeleted, (std::vector<std::string>{"after"}));
}

}  // namespace
