// The judge a supervised run's proxy and resolver talk to (see run_network.cpp).
#pragma once

#include "judging_proxy.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::supervision {

class RunSession::Network final : public NetworkJudge {
 public:
  explicit Network(RunSession& session);

  void judge(const NetworkRequest& request, std::function<void(NetworkAnswer)> decide) override;
  bool internal_address_allowed(const NetworkRequest& request,
                                const boost::asio::ip::address& address) override;
  void refused(const NetworkRequest& request, const std::string& reason) override;
  void unanswered(const NetworkRequest& request) override;
  bool traffic(const NetworkRequest& request, std::uint64_t egress, std::uint64_t ingress,
               bool final) override;

 private:
  // The evaluator's event for a request: a connection's URL or a lookup's name.
  policy::SyscallEvent event_for(const NetworkRequest& request) const;

  RunSession& session_;
};

}  // namespace zelto::supervision
