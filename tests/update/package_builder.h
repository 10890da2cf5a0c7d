// Builds updater packages in memory for tests: "<version>/install.info" first
// (unless left out) and then the entries in the order they were added, each
// listed with its real MD5 digest unless told otherwise.
#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace Orrery::UpdateTest {

std::string Md5Hex(const void* data, std::size_t size);
// The digest of everything left in the stream, read in steps.
std::string Md5Hex(juce::InputStream& stream);

class PackageBuilder {
public:
  explicit PackageBuilder(std::string version, std::string timeLine = "TIME_EST 90 Seconds");

  // An entry; when `listed`, a line of its base name and digest as well.
  PackageBuilder& Add(const std::string& name, const std::string& contents, bool listed = true);
  // A folder entry (a name ending in "/", no contents).
  PackageBuilder& AddFolder(const std::string& name);
  // A line of install.info alone.
  PackageBuilder& List(const std::string& name, const std::string& digest);
  PackageBuilder& SetTimeLine(std::string line);
  // The description file's text as given, in place of the generated one.
  PackageBuilder& SetDescription(std::string text);
  PackageBuilder& OmitDescription();

  std::string Description() const;
  juce::MemoryBlock Build() const;

private:
  struct Entry {
    std::string name;
    std::string contents;
  };
  std::string version_;
  std::string timeLine_;
  std::vector<std::string> lines_;
  std::vector<Entry> entries_;
  std::string description_;
  bool customDescription_ = false;
  bool omitDescription_ = false;
};

}  // namespace Orrery::UpdateTest
