// The colour converter of a CMYK or Lab file and its parameter blocks,
// which live until the load ends.
#pragma once

#include <cstdint>

#include "Common/Format/PsdHeader.h"
#include "Common/Support/HostBlock.h"
#include "host/HostColor.h"

namespace psd {

class ConverterSetup {
 public:
  ~ConverterSetup() { release(); }

  int32_t create(const PsdHeader& header) {
    const bool cmyk = header.colorMode == COLOR_MODE_CMYK;
    if (!blockA_.allocate(1, __LINE__)) return STATUS_NO_MEMORY;
    blockA_.get()->value = 50;
    if (cmyk) {
      if (!blockB_.allocate(1, __LINE__)) return STATUS_NO_MEMORY;
      *blockB_.get() = ConverterCmykBlock{12, 250, 1};
    } else {
      if (!blockC_.allocate(1, __LINE__)) return STATUS_NO_MEMORY;
      *blockC_.get() = ConverterLabBlock{32, 16, 0, 100, 130, 260, 130, 260};
    }
    // The record lives in the load's own storage, zero-filled (padding too).
    ColorConverterParameters parameters;
    hostMemSet(&parameters, 0, sizeof parameters);
    parameters.structSize = CONVERTER_PARAMETERS_SIZE;
    parameters.inputSpace = cmyk ? 2 : 1;
    parameters.sourceDescription = blockA_.get();
    parameters.cmykDescription = cmyk ? blockB_.get() : nullptr;
    parameters.labDescription = cmyk ? nullptr : blockC_.get();
    parameters.inputSpaceAgain = cmyk ? 2 : 1;
    parameters.bitsPerSample = 8;
    HostColorConverter made = nullptr;
    const int32_t status =
        hostColorConverterCreate(&made, cmyk ? CONVERTER_KIND_CMYK : CONVERTER_KIND_LAB, 0, &parameters);
    if (status != STATUS_OK) return status;
    converter_ = made;
    return STATUS_OK;
  }

  HostColorConverter converter() const { return converter_; }

  // The blocks, then the converter (the converter keeps no pointer to them).
  void release() {
    blockA_.release(__LINE__);
    blockB_.release(__LINE__);
    blockC_.release(__LINE__);
    if (converter_ != nullptr) {
      hostColorConverterFree(converter_);
      converter_ = nullptr;
    }
  }

 private:
  HostBlock<ConverterSourceBlock> blockA_{TAG_PSD};
  HostBlock<ConverterCmykBlock> blockB_{TAG_PSD};
  HostBlock<ConverterLabBlock> blockC_{TAG_PSD};
  HostColorConverter converter_ = nullptr;
};

}  // namespace psd
