#pragma once
// The storage validator: a received property is stored when the translation knows it.
#include <memory>
#include <string_view>

#include "hal_generic/interfaces.h"

namespace hal_generic {

class GenericValidator : public Validator {
 public:
  explicit GenericValidator(std::shared_ptr<const MessageGenerator> messageGenerator);

  // True when TranslateProperty of the generator reports no error, whatever assembly field it
  // yields (an empty one included).
  bool ShouldStore(std::string_view deviceName, std::string_view propertyName) const override;

 private:
  std::shared_ptr<const MessageGenerator> generator;
};

std::shared_ptr<GenericValidator> NewValidator(
    std::shared_ptr<const MessageGenerator> messageGenerator);

}  // namespace hal_generic
