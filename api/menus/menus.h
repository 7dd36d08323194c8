// The menu service: the browser client's navigation tree, pruned to what the caller may read.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "Rurove/api/menus/menus.pb.h"
#include "pkg/server/authz.h"
#include "pkg/server/dispatcher.h"

namespace api::menus {

// The fixed tree of six sections; an entry stays when `permissions` grants READ under its id,
// a section when at least one of its entries stays.
Rurove::api::menus::GetMenusResponse MenusFor(const server::ApiPermissions& permissions);

class Menus {
 public:
  void Register(server::Dispatcher& registry);

  // The caller's map was loaded by the authorisation step (a caller the store does not hold
  // never gets here: "user not found").
  [[nodiscard]] grpc::Status GetMenus(server::Call& call, const google::protobuf::Empty& request,
                                      Rurove::api::menus::GetMenusResponse& reply);
};

}  // namespace api::menus
