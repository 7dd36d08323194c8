/*
 * Builds the two muxes of a listener tree and mounts the HTTP routes of protobuf methods on them.
 * The methods come from the dispatcher when it can be called, otherwise from the descriptors
 * linked into the program. In the second case each carries a null method, so its route exists but
 * answers UNAVAILABLE. Marshalers, bounds and routes must all be set before the handlers are
 * taken, because AsHandler copies the mux.
 */
#include "pkg/server/runtime/gateway.h"

#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>

#include "pkg/config/logger.h"
#include "pkg/server/runtime/call.h"
#include "pkg/server/runtime/mux.h"

namespace runtime {

namespace pb = google::protobuf;

namespace {

struct Mounted {
  const pb::MethodDescriptor* descriptor;
  const server::Method* method;  // null: nothing to call
};

// Whether a list of full names and "pkg.*" forms names the service.
bool listed(const std::vector<std::string>& list, std::string_view service) {
  for (const std::string& entry : list) {
    // Only the star is cut off and the dot stays: "pkg.*" becomes "pkg.", which matches
    // "pkg.Service" and "pkg.sub.Service" but not "pkgs.Service".
    if (entry.ends_with(".*") ? service.starts_with(std::string_view(entry).substr(0, entry.size() - 1))
                              : service == entry)
      return true;
  }
  return false;
}

// Without a dispatcher the routes come from the linked schemas of the offered services.
std::vector<Mounted> linkedMethods(const Mounts& mounts) {
  std::vector<std::string> files;
  // The database lists the linked files by name; FindFileByName then builds a descriptor that the
  // pool has not built yet.
  pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
  std::vector<Mounted> out;
  for (const auto& name : files) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) continue;
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* svc = file->service(s);
      if (!listed(mounts.offered, svc->full_name())) continue;
      for (int m = 0; m < svc->method_count(); ++m) out.push_back({svc->method(m), nullptr});
    }
  }
  return out;
}

}  // namespace

server::GatewayMuxes NewGateway(const server::Dispatcher* dispatcher, const server::GatewayOptions& options,
                                const Mounts& mounts, std::function<void(std::function<void()>)> executor) {
  const bool callable = dispatcher != nullptr && options.grpc_available;
  const std::string unavailable = "connection error: desc = \"transport: Error while dialing: no gRPC server at " +
                                  options.dial_target + " (HTTPS is disabled)\"";
  auto json = std::make_shared<ServeMux>(callable ? dispatcher : nullptr, unavailable, executor);
  // The first mux got a copy of the executor, so only this last use may move it.
  auto form = std::make_shared<ServeMux>(callable ? dispatcher : nullptr, unavailable, std::move(executor));
  auto jsonPb = std::make_shared<JSONPb>();
  json->SetMarshaler("*", jsonPb);
  form->SetMarshaler("*", jsonPb);
  form->SetMarshaler("application/x-www-form-urlencoded", std::make_shared<FORMPb>());
  json->SetFormBounds(mounts.form);
  form->SetFormBounds(mounts.form);
  if (mounts.reply_limit) {
    json->SetReplyLimit(mounts.reply_limit);
    form->SetReplyLimit(mounts.reply_limit);
  }

  std::vector<Mounted> methods;
  if (callable) {
    for (const auto& [descriptor, method] : MethodsOf(*dispatcher)) methods.push_back({descriptor, method});
  } else {
    methods = linkedMethods(mounts);
  }
  for (const Mounted& m : methods) {
    const std::string& service = m.descriptor->service()->full_name();
    ServeMux* mux = nullptr;
    // Login is tested first, so a service named as both login and status is mounted on the form
    // mux alone.
    if (service == mounts.login)
      mux = form.get();
    else if (service == mounts.status || options.rest)
      mux = json.get();
    if (mux == nullptr) continue;
    // A method without an HTTP rule succeeds here and adds no route.
    if (auto ok = mux->Handle(*m.descriptor, m.method, listed(mounts.empty_body_absent, service)); !ok)
      config::log.Fatalf("Pattern initialization failed: %v", ok.error());
  }
  return {json->AsHandler(), form->AsHandler()};
}

}  // namespace runtime
