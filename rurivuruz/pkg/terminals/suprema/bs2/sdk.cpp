/*
 * Moves and releases what a Held owns, so that each object goes back to the SDK once.
 */
#include "rurivuruz/pkg/terminals/suprema/bs2/sdk.h"

#include <utility>

namespace rurivuruz::terminals::suprema::bs2 {

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // Emptying other first leaves its destructor nothing to release; Reset then gives back this
    // holder's old object.
    Reset(std::exchange(other.sdk_, nullptr), std::exchange(other.release_, nullptr),
          std::exchange(other.object_, nullptr), std::exchange(other.count_, 0));
  }
  return *this;
}

void Held::Reset(Sdk* sdk, Release release, void* object, std::uint32_t count) noexcept {
  if (object_ != nullptr && sdk_ != nullptr && release_ != nullptr) (sdk_->*release_)(object_);
  sdk_ = sdk;
  release_ = release;
  object_ = object;
  count_ = count;
}

}  // namespace rurivuruz::terminals::suprema::bs2
