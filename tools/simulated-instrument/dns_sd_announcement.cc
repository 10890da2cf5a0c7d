#include "dns_sd_announcement.h"

#include <arpa/inet.h>
#include <dns_sd.h>

#include <string>

namespace Orrery::Simulator {

namespace {

// One TXT string saying which product this is; browsers do not need it, but
// an empty TXT record is not valid DNS-SD.
std::string TxtRecord() {
  const std::string entry = "product=corvalent";
  std::string record;
  record += static_cast<char>(entry.size());
  record += entry;
  return record;
}

}  // namespace

struct DnsSdCallbacks {
  static void DNSSD_API Registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                   const char* name, const char*, const char*, void* context) {
    static_cast<DnsSdAnnouncement*>(context)->OnRegistered(error, name);
  }
};

void DnsSdAnnouncement::OnRegistered(int error, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_error_ = error;
  if (error == kDNSServiceErr_NoError && name != nullptr) confirmed_name_ = name;
}

bool DnsSdAnnouncement::Register(const std::string& name, std::uint16_t port, std::string* error) {
  Withdraw();
  const std::string txt = TxtRecord();
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType rc = DNSServiceRegister(
      &ref, 0, kDNSServiceInterfaceIndexAny, name.c_str(), kServiceType, kDomain, nullptr, htons(port),
      static_cast<std::uint16_t>(txt.size()), txt.data(), &DnsSdCallbacks::Registered, this);
  if (rc != kDNSServiceErr_NoError) {
    if (ref != nullptr) DNSServiceRefDeallocate(ref);
    *error = "DNS-SD registration failed (error " + std::to_string(rc) + "); is the DNS-SD daemon running?";
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = rc;
    return false;
  }
  ref_ = ref;
  return true;
}

void DnsSdAnnouncement::Withdraw() {
  if (ref_ == nullptr) return;
  DNSServiceRefDeallocate(static_cast<DNSServiceRef>(ref_));
  ref_ = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  confirmed_name_.clear();
}

int DnsSdAnnouncement::SocketFd() const {
  return ref_ == nullptr ? -1 : DNSServiceRefSockFD(static_cast<DNSServiceRef>(ref_));
}

bool DnsSdAnnouncement::ProcessResult() {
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
