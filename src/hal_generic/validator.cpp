/*
 * Leaves the decision on storing a property to the message generator, which it shares with its
 * other owners, by running a trial translation and discarding the result.
 */
#include "hal_generic/validator.h"

#include <utility>

namespace hal_generic {

GenericValidator::GenericValidator(std::shared_ptr<const MessageGenerator> messageGenerator)
    : generator(std::move(messageGenerator)) {}

bool GenericValidator::ShouldStore(std::string_view deviceName,
                                   std::string_view propertyName) const {
  // Without a generator nothing is stored.
  if (!generator) return false;
  return generator->TranslateProperty(deviceName, propertyName).Err.ok();
}

std::shared_ptr<GenericValidator> NewValidator(
    std::shared_ptr<const MessageGenerator> messageGenerator) {
  return std::make_shared<GenericValidator>(std::move(messageGenerator));
}

}  // namespace hal_generic
