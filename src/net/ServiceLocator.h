// The client of the controller's service locator: services publish the port
// they listen on under a path-like name, and their clients look it up.
#pragma once

#include <cstdint>
#include <string>

namespace qel::net {

/// The locator's port: "QELLOCATORPORT" when it holds a decimal number 1 to
/// 65535, otherwise 3580. Read on every call, so that a process follows a
/// locator started on another port (the tests' scripted peers among them).
uint16_t ServiceLocatorPort();

/// Every byte but an ASCII letter or digit as "%" and two upper-case hex
/// digits. Empty for null or a text over 4 KiB, which no service name or
/// stored reply comes near.
std::string UrlEncodeName(const char* text);

// Every function below opens a connection of its own to the locator on
// `host` (null: loopback), sends one request and closes it. None throws or
// prints; a failure is 0 or false. Service names are slash-separated paths;
// a leading "/" is dropped.

/// Waits for the locator on this machine, then asks for `serviceName` once a
/// second until `timeoutMs` is used up: the port, or 0. A time-out under a
/// second asks nothing once the locator answered. A release of the socket
/// layer or the thread's stop signal ends it at once with 0.
uint16_t GetServicePort(const char* serviceName, int32_t timeoutMs);

/// True once a liveness probe got "200 " in its status line. `port` 0 is
/// ServiceLocatorPort(); `timeoutMs` -1 waits for ever. Elapsed time is
/// measured on a monotonic clock; a release of the socket layer or the
/// thread's stop signal ends the wait at once with false.
bool WaitForServiceLocator(const char* host, uint16_t port, int32_t timeoutMs);

/// One query: the port of the first "Mapping=" or "Port=" line of the
/// answer, or 0. `completed` (when given) tells whether the request reached
/// the locator, so that "not published" can be told from "no locator".
uint16_t GetServiceMapping(const char* host, const char* serviceName, bool* completed = nullptr);

/// Stores a reply carrying "Mapping=<port>"; true when the locator said 200.
bool PublishServiceMapping(const char* host, const char* serviceName, uint16_t port);
/// Stores a redirect to `location`; true when the request was sent whole.
bool PublishServiceRedirect(const char* host, const char* serviceName, const char* location);
/// True when the locator said 200 (a name that was not stored is a 404).
bool DeleteServiceMapping(const char* host, const char* serviceName);
/// Removes the name and every name below it; true when the request was sent
/// whole.
bool DeleteServiceTree(const char* host, const char* serviceName);

// A target's services live under "Morvane/Quillon Real-Time/Targets/<target>/Services/<number>".
bool PublishTargetServicePort(const char* host, const char* targetName, int32_t serviceNumber, uint16_t port);
bool DeleteTargetService(const char* host, const char* targetName, int32_t serviceNumber);
uint16_t GetTargetServicePort(const char* host, const char* targetName, int32_t serviceNumber);
/// Every service of the target, as DeleteServiceTree.
bool DeleteTargetServices(const char* host, const char* targetName);

}  // namespace qel::net
