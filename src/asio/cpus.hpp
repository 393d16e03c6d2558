#pragma once
// How many threads the process can run at once, for sizing the runtime and the client.

namespace tollmark {

// The number of logical CPUs in the process's affinity mask; the hardware's count when
// the mask cannot be read; at least 1.
unsigned available_cpus() noexcept;

}  // namespace tollmark
