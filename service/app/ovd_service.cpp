// ovd-service: the API and bore relay that `ovd` talks to, for tests and for
// teams that host their own.
#include <openssl/crypto.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "core/errors.h"
#include "core/logging.h"
#include "service/api_server.h"
#include "service/relay.h"
#include "service/service_config.h"

int main(int argc, char** argv) {
  // Relay threads may still be inside OpenSSL while the process exits: keep
  // its global state instead of tearing it down in an exit handler.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  using namespace ovd::service;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const auto& a : arguments) {
    if (a == "-h" || a == "--help") {
      std::cout << serviceUsage();
      return 0;
    }
  }
  ServiceConfig config;
  try {
    const char* key = std::getenv("OVD_SERVICE_TOKEN_KEY");
    config = parseServiceArguments(arguments, key ? std::optional<std::string>(key) : std::nullopt);
  } catch (const std::invalid_argument& e) {
    std::cerr << "ovd-service: " << e.what() << "\n\n" << serviceUsage();
    return 2;
  }
  ovd::core::configureGlobalLogLevel(ovd::core::LogLevel::Info);
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    auto tokens = std::make_shared<TokenStore>(config.tokenKey.empty() ? TokenStore::randomKey() : config.tokenKey,
                                               config.tokenLifetime);
    APIServer api(config, tokens);
    std::unique_ptr<Relay> relay;
    if (!config.tlsListen.empty()) relay = std::make_unique<Relay>(config, tokens, api.openHandoff());
    api.start();
    if (relay) relay->start();
    std::cout << "API: http://" << config.apiListen.host << ":" << api.port() << "/" << std::endl;
    if (relay) {
      auto ports = relay->ports();
      for (size_t i = 0; i < ports.size(); ++i)
        std::cout << "Relay: " << config.tlsListen[i].host << ":" << ports[i] << " for " << config.domain << std::endl;
    }
    int received = 0;
    sigwait(&signals, &received);
    if (relay) relay->stop();
    api.stop();
  } catch (const ovd::core::OvdError& e) {
    std::cerr << "ovd-service: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
