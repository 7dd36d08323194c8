/*
 * Builds errors as immutable nodes held by shared pointer, so copying an Error shares its node and
 * chains are walked through each node's cause.
 */
#include "rurivuruz/pkg/plugins/error.h"

namespace rurivuruz::plugins {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), std::nullopt, {}})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), cause, {}})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(std::move(text), cause);
}

const std::string& Error::text() const noexcept { return node_->text; }

// The pointer leads into this error's node and is valid only while some Error still holds that
// node.
const Error* Error::Unwrap() const noexcept { return node_->cause ? &*node_->cause : nullptr; }

bool Error::Is(const Error& target) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    // Compares node addresses, not texts.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace rurivuruz::plugins
