/*
 * Computes hex MD5 digests and assembles updater packages as zip archives in memory. Add,
 * AddFolder and List collect entries and install.info lines in order, while SetTimeLine,
 * SetDescription and OmitDescription shape the description file. Build writes
 * "<version>/install.info" first, unless it is omitted, and then every entry in the order it was
 * added.
 */
#include "package_builder.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

namespace Orrery::UpdateTest {

std::string Md5Hex(const void* data, std::size_t size) {
  Poco::MD5Engine md5;
  md5.update(data, static_cast<unsigned>(size));
  return Poco::DigestEngine::digestToHex(md5.digest());
}

std::string Md5Hex(juce::InputStream& stream) {
  Poco::MD5Engine md5;
  juce::HeapBlock<char> buffer(1 << 17);
  // Reads 128 KiB at a time until read returns zero or less, so an empty stream gives the digest
  // of no bytes.
  for (int n; (n = stream.read(buffer.get(), 1 << 17)) > 0;)
    md5.update(buffer.get(), static_cast<unsigned>(n));
  return Poco::DigestEngine::digestToHex(md5.digest());
}

PackageBuilder::PackageBuilder(std::string version, std::string timeLine)
    : version_(std::move(version)), timeLine_(std::move(timeLine)) {}

PackageBuilder& PackageBuilder::Add(const std::string& name, const std::string& contents, bool listed) {
  entries_.push_back({name, contents});
  // The base name is what follows the last '/'; with no '/', rfind gives npos and npos + 1 wraps
  // to 0, so the whole name is listed. For example, "1.0.6/fw.bin" is listed as "fw.bin".
  if (listed) List(name.substr(name.rfind('/') + 1), Md5Hex(contents.data(), contents.size()));
  return *this;
}

PackageBuilder& PackageBuilder::AddFolder(const std::string& name) {
  entries_.push_back({name, std::string()});
  return *this;
}

PackageBuilder& PackageBuilder::List(const std::string& name, const std::string& digest) {
  lines_.push_back(name + " " + digest);
  return *this;
}

PackageBuilder& PackageBuilder::SetTimeLine(std::string line) {
  timeLine_ = std::move(line);
  return *this;
}

PackageBuilder& PackageBuilder::SetDescription(std::string text) {
  description_ = std::move(text);
  customDescription_ = true;
  return *this;
}

PackageBuilder& PackageBuilder::OmitDescription() {
  omitDescription_ = true;
  return *this;
}

std::string PackageBuilder::Description() const {
  if (customDescription_) return description_;
  // For version "1.0.6" this gives "VERSION 1.0.6\nTIME_EST 90 Seconds\n", followed by one "<name>
  // <digest>" line for each listed entry, in the order they were listed.
  std::string text = "VERSION " + version_ + "\n" + timeLine_ + "\n";
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

juce::MemoryBlock PackageBuilder::Build() const {
  juce::ZipFile::Builder builder;
  // Every entry gets this same fixed time, so two builds of the same entries differ in no
  // timestamp.
  const juce::Time time(2020, 0, 1, 0, 0);
  auto add = [&](const std::string& name, const std::string& contents) {
    // The stream copies the contents (keepCopy is true), and the builder takes ownership of it; 6
    // is the compression level.
    builder.addEntry(new juce::MemoryInputStream(contents.data(), contents.size(), true), 6,
                     juce::String::fromUTF8(name.data(), static_cast<int>(name.size())), time);
  };
  if (!omitDescription_) add(version_ + "/install.info", Description());
  for (const Entry& entry : entries_) add(entry.name, entry.contents);
  juce::MemoryBlock zip;
  juce::MemoryOutputStream out(zip, false);
  builder.writeToStream(out, nullptr);
  // Flushing before the return leaves the block holding exactly the bytes written.
  out.flush();
  return zip;
}

}  // namespace Orrery::UpdateTest
