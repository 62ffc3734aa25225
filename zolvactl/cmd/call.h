// Shared steps of the command files: one service call through the cached
// client with the 300-second deadline, and the output of an argument error.
#pragma once

#include <grpcpp/grpcpp.h>

#include "zolvactl/client/client.h"
#include "zolvactl/output/result.h"

namespace zolvactl::cmd {

template <class Request, class Reply>
using StubMethod = grpc::Status (zvapi::ZolvaAPI::StubInterface::*)(grpc::ClientContext*,
                                                                    const Request&, Reply*);

// Calls the method; a missing client reads as the service not running (9).
template <class Request, class Reply>
Error CallService(StubMethod<Request, Reply> method, const Request& request, Reply* reply,
                  grpc::ClientContext* context = nullptr) {
  auto* stub = client::GetAPIClient();
  if (!stub) return zvoutput::GeneralError("ZOLVA service is not running");
  if (context) return client::FromStatus((stub->*method)(context, request, reply));
  auto own = client::NewContext();
  return client::FromStatus((stub->*method)(own.get(), request, reply));
}

// Prints the result line of err (no result) and returns it.
inline Error Fail(cli::Command& cmd, Error err) {
  zvoutput::OutputCommandResult(cmd, err);
  return err;
}

}  // namespace zolvactl::cmd
