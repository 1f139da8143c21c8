// The simulated "AppleSMC" device: one key table shared by every process that
// uses the same state directory (a memory-mapped file under a file lock), so a
// write by the root daemon is what the app reads next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/iokit.h"

namespace orvanite::platform::sim {

// Return codes of the user-client call, as the kernel gives them.
inline constexpr int32_t SMC_CALL_OK = os::KERN_SUCCESS;
inline constexpr int32_t SMC_CALL_BAD_ARGUMENT = os::IO_RETURN_BAD_ARGUMENT;
inline constexpr int32_t SMC_CALL_NOT_PRIVILEGED = os::IO_RETURN_NOT_PRIVILEGED;
inline constexpr int32_t SMC_CALL_NOT_FOUND = os::IO_RETURN_NOT_FOUND;
inline constexpr int32_t SMC_CALL_UNSUPPORTED = os::IO_RETURN_UNSUPPORTED;
inline constexpr int32_t SMC_CALL_NO_DEVICE = os::IO_RETURN_NO_DEVICE;

inline constexpr size_t SMC_BLOCK_SIZE = 80;

// True when the current profile has an SMC key table.
bool smc_present();
// Names the current profile's key table: equal for equal tables.
uint64_t smc_identity();

// The structure-method call of the user client: selector 2 with an 80-byte
// block each way. Commands: 9 key information, 5 read, 6 write (root only).
int32_t smc_struct_method(uint32_t selector, const void* input, size_t input_size, void* output,
                          size_t* output_size);

}  // namespace orvanite::platform::sim
