// Command bytes of the in-process protocol between the transport's threads.
#pragma once

namespace vrpc {
namespace internal {

// Sent to the manager thread's frontend.
const char kSendRequest = 1;
const char kOpenConnection = 2;
const char kBindEndpoint = 3;
const char kForwardReply = 4;
// Closes one connection: its socket is closed and its pending calls end.
const char kCloseConnection = 6;
const char kShutdown = 15;
const char kRunClosure = 17;
const char kReady = 33;
const char kWorkerExited = 34;
const char kWorkerIdle = 35;

// Sent by the manager thread to a worker.
const char kServerRequest = 18;
const char kClientResponse = 19;
const char kStopWorker = 31;

}  // namespace internal
}  // namespace vrpc
