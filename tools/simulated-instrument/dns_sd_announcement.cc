/*
 * Announces the simulated instrument on the local network through the dns_sd.h API and collects
 * the daemon's answers. Register starts a registration and keeps the service reference in ref_;
 * the owner then waits on SocketFd and calls ProcessResult each time it is readable, which lets
 * the library run the Registered callback, and that forwards to OnRegistered. OnRegistered records
 * the confirmed name, or a text for a person, together with the error code under mutex_, so
 * ConfirmedName, LastError and TakeFailure can be read from another thread.
 */
#include "dns_sd_announcement.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <utility>

namespace Orrery::Simulator {

namespace {

// One TXT string saying which product this is; browsers do not need it, but
// an empty TXT record is not valid DNS-SD. A TXT string holds 255 bytes at most.
std::string TxtRecord(const std::string& product) {
  // The entry is cut to 255 bytes so its length fits the single length byte in front of it: a
  // product name of 300 characters gives a 256-byte record, a length byte of 255 and the first 255
  // bytes of "product=...".
  const std::string entry = ("product=" + product).substr(0, 255);
  std::string record;
  // Going through unsigned char keeps lengths from 128 to 255 as that byte value.
  record += static_cast<char>(static_cast<unsigned char>(entry.size()));
  record += entry;
  return record;
}

// The compatibility library's warning at its first call is meant for
// developers, not for whoever runs the instrument; a value the user set stays.
void QuietCompatibilityWarning() {
  static std::once_flag once;
  // The last argument 0 makes setenv keep a value that is already set, and call_once means only
  // the first Register in the process sets it.
  std::call_once(once, [] { ::setenv("AVAHI_COMPAT_NOWARN", "1", 0); });
}

}  // namespace

struct DnsSdCallbacks {
  static void DNSSD_API Registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                   const char* name, const char*, const char*, void* context) {
    // context is the `this` passed to DNSServiceRegister, so the announcement must outlive its
    // registration; the destructor's Withdraw ends the registration first.
    static_cast<DnsSdAnnouncement*>(context)->OnRegistered(error, name);
  }
};

std::string DnsSdAnnouncement::TakenName(const std::string& name) {
  return "the DNS-SD name \"" + name + "\" is already taken by another service on the network";
}

std::string DnsSdAnnouncement::Describe(int error, const std::string& name) {
  if (error == kDNSServiceErr_NameConflict)
    return TakenName(name) + "; choose another with --name or --serial";
  return "DNS-SD registration failed (error " + std::to_string(error) + "); is the DNS-SD daemon running?";
}

void DnsSdAnnouncement::OnRegistered(int error, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_error_ = error;
  // name is the name the daemon settled on, which can differ from name_ after a rename on a
  // conflict.
  if (error == kDNSServiceErr_NoError && name != nullptr) confirmed_name_ = name;
  // The failure text uses the name that was asked for (name_), not the one the daemon reports.
  if (error != kDNSServiceErr_NoError) failure_ = Describe(error, name_);
}

std::string DnsSdAnnouncement::TakeFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  // exchange hands the text back and leaves failure_ empty, so each failure is reported once.
  return std::exchange(failure_, std::string());
}

bool DnsSdAnnouncement::Register(const std::string& name, std::uint16_t port, const std::string& product,
                                 std::string* error) {
  // Releasing the earlier registration first keeps its reference from being dropped without
  // deallocation and stops its callbacks before name_ changes.
  Withdraw();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
  }
  const std::string txt = TxtRecord(product);
  QuietCompatibilityWarning();
  DNSServiceRef ref = nullptr;
  // The port is given in network byte order; the TXT length fits 16 bits because TxtRecord returns
  // at most 256 bytes.
  const DNSServiceErrorType rc = DNSServiceRegister(
      &ref, 0, kDNSServiceInterfaceIndexAny, name.c_str(), kServiceType, kDomain, nullptr, htons(port),
      static_cast<std::uint16_t>(txt.size()), txt.data(), &DnsSdCallbacks::Registered, this);
  if (rc != kDNSServiceErr_NoError) {
    // A failed call may still have produced a reference; releasing it here leaves ref_ null, so
    // Registered() stays false.
    if (ref != nullptr) DNSServiceRefDeallocate(ref);
    *error = Describe(rc, name);
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = rc;
    return false;
  }
  ref_ = ref;
  return true;
}

void DnsSdAnnouncement::Withdraw() {
  if (ref_ == nullptr) return;
  // Deallocating the reference ends the registration and its socket, so the confirmed name is
  // cleared with it.
  DNSServiceRefDeallocate(static_cast<DNSServiceRef>(ref_));
  ref_ = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  confirmed_name_.clear();
}

int DnsSdAnnouncement::SocketFd() const {
  return ref_ == nullptr ? -1 : DNSServiceRefSockFD(static_cast<DNSServiceRef>(ref_));
}

bool DnsSdAnnouncement::ProcessResult() {
  // With nothing registered there is nothing to read, which counts as success.
  if (ref_ == nullptr) return true;
  const DNSServiceErrorType rc = DNSServiceProcessResult(static_cast<DNSServiceRef>(ref_));
  if (rc != kDNSServiceErr_NoError) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = rc;
  }
  return rc == kDNSServiceErr_NoError;
}

std::string DnsSdAnnouncement::ConfirmedName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return confirmed_name_;
}

int DnsSdAnnouncement::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

}  // namespace Orrery::Simulator
