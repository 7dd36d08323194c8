#include "pkg/server/runtime/gateway.h"

#include <memory>
#include <set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>

#include "pkg/config/logger.h"
#include "pkg/server/runtime/call.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/runtime/mux.h"

namespace runtime {

namespace pb = google::protobuf;

namespace {

struct Mounted {
  const pb::MethodDescriptor* descriptor;
  const server::Method* method;  // null: nothing to call
};

// Without a dispatcher the routes come from the linked schemas: the management API's services
// and the biometric services it offers again.
std::vector<Mounted> linkedMethods() {
  static const std::set<std::string, std::less<>> kBiometric = {
      "Rurivuruz.api.Identifications", "Rurivuruz.api.Fingerprints", "Rurivuruz.api.Tags",
      "Rurivuruz.api.Passwords", "Rurivuruz.api.Images"};
  std::vector<std::string> files;
  pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
  std::vector<Mounted> out;
  for (const auto& name : files) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) continue;
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* svc = file->service(s);
      if (!svc->full_name().starts_with("Rurove.api.") && !kBiometric.contains(svc->full_name())) continue;
      for (int m = 0; m < svc->method_count(); ++m) out.push_back({svc->method(m), nullptr});
    }
  }
  return out;
}

}  // namespace

server::GatewayMuxes NewGateway(const server::Dispatcher* dispatcher, const server::GatewayOptions& options,
                                Mounts mounts) {
  const bool callable = dispatcher != nullptr && options.grpc_available;
  const std::string unavailable = "connection error: desc = \"transport: Error while dialing: no gRPC server at " +
                                  options.dial_target + " (HTTPS is disabled)\"";
  auto json = std::make_shared<ServeMux>(callable ? dispatcher : nullptr, unavailable);
  auto form = std::make_shared<ServeMux>(callable ? dispatcher : nullptr, unavailable);
  auto jsonPb = std::make_shared<JSONPb>();
  json->SetMarshaler("*", jsonPb);
  form->SetMarshaler("*", jsonPb);
  form->SetMarshaler("application/x-www-form-urlencoded", std::make_shared<FORMPb>());

  std::vector<Mounted> methods;
  if (callable) {
    for (const auto& [descriptor, method] : MethodsOf(*dispatcher)) methods.push_back({descriptor, method});
  } else {
    methods = linkedMethods();
  }
  for (const Mounted& m : methods) {
    const std::string& service = m.descriptor->service()->full_name();
    ServeMux* mux = nullptr;
    if (service == mounts.login) mux = form.get();
    else if (service == mounts.status || options.rest) mux = json.get();
    if (mux == nullptr) continue;
    if (auto ok = mux->Handle(*m.descriptor, m.method); !ok)
      config::log.Fatalf("Pattern initialization failed: %v", ok.error());
  }
  return {json->AsHandler(), form->AsHandler()};
}

server::GatewayMuxes InProcessGateway(const server::GatewayOptions& options) {
  return NewGateway(server::ServingDispatcher(), options);
}

}  // namespace runtime
