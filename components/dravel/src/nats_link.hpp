// One NATS connection with its JetStream context, and the owning handles for the C client's
// objects. Shared by the exchange and the operator client.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zelto/components/colony/settings.hpp"

namespace zelto::components::colony::detail {

template <class T, void (*Destroy)(T*)>
struct NatsDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Destroy(p);
  }
};
using OptionsHandle = std::unique_ptr<natsOptions, NatsDeleter<natsOptions, natsOptions_Destroy>>;
using ConnectionHandle =
    std::unique_ptr<natsConnection, NatsDeleter<natsConnection, natsConnection_Destroy>>;
using JsHandle = std::unique_ptr<jsCtx, NatsDeleter<jsCtx, jsCtx_Destroy>>;
using SubscriptionHandle =
    std::unique_ptr<natsSubscription, NatsDeleter<natsSubscription, natsSubscription_Destroy>>;
using MsgHandle = std::unique_ptr<natsMsg, NatsDeleter<natsMsg, natsMsg_Destroy>>;
using KvHandle = std::unique_ptr<kvStore, NatsDeleter<kvStore, kvStore_Destroy>>;
using KvEntryHandle = std::unique_ptr<kvEntry, NatsDeleter<kvEntry, kvEntry_Destroy>>;
using StreamInfoHandle =
    std::unique_ptr<jsStreamInfo, NatsDeleter<jsStreamInfo, jsStreamInfo_Destroy>>;
using PubAckHandle = std::unique_ptr<jsPubAck, NatsDeleter<jsPubAck, jsPubAck_Destroy>>;
using MetaHandle =
    std::unique_ptr<jsMsgMetaData, NatsDeleter<jsMsgMetaData, jsMsgMetaData_Destroy>>;

// "what: <status text> (<JetStream error code>)" with the client's last error when it says more.
std::string nats_error_text(const std::string& what, natsStatus status,
                            jsErrCode code = jsErrCode(0));
[[noreturn]] void throw_nats(const std::string& what, natsStatus status,
                             jsErrCode code = jsErrCode(0));

// True for failures that mean "the servers are not reachable right now" rather than "the
// request itself is wrong".
bool is_connection_failure(natsStatus status);

class NatsLink {
 public:
  enum class Mode {
    BACKGROUND,  // returns at once and keeps trying forever
    ONE_ATTEMPT  // tries each server once within the timeout; throws when none answers
  };
  NatsLink(const ColonySettings& settings, const std::string& client_name, Mode mode,
           std::chrono::milliseconds timeout);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  bool connected() const;
  bool closed() const;
  std::string server() const;
  natsConnection* connection() const { return connection_.get(); }
  jsCtx* js() const { return js_.get(); }

  // Creates the two streams and two buckets when missing; an existing one is left as the
  // operator configured it. Throws on a failure other than "already exists".
  void ensure_streams(const ColonySettings& settings);
  // The key-value bucket (opened once, kept).
  kvStore* bucket(const std::string& name);

 private:
  ConnectionHandle connection_;
  JsHandle js_;
  std::mutex buckets_mutex_;
  std::map<std::string, KvHandle> buckets_;
};

}  // namespace zelto::components::colony::detail
