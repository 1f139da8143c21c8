// The host's temperature sensors, read from the SMC: GPU clusters with their
// average, then a fixed table of named sensors, sorted for display.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "models.h"
#include "platform/macos/smc_session.h"

namespace orvanite::platform::macos {

inline constexpr std::array<std::string_view, 28> GPU_CLUSTER_KEYS{
    "Tg05", "Tg0D", "Tg0L", "Tg0T", "Tg0f", "Tg0j", "Tf14", "Tf18", "Tf19", "Tf1A",
    "Tf24", "Tf28", "Tf29", "Tf2A", "Tg0G", "Tg0H", "Tg1U", "Tg1k", "Tg0K", "Tg0d",
    "Tg0e", "Tg0k", "Tg0U", "Tg0X", "Tg0g", "Tg1Y", "Tg1c", "Tg1g"};

struct TemperatureKey {
  std::string_view key;
  std::string_view group;
  std::string_view name;
};

inline constexpr std::array<TemperatureKey, 35> TEMPERATURE_KEYS{{
    {"Tp01", "CPU", "P-Core 1"},
    {"Tp05", "CPU", "P-Core 2"},
    {"Tp09", "CPU", "P-Core 3"},
    {"Tp0D", "CPU", "P-Core 4"},
    {"Tp0H", "CPU", "P-Core 5"},
    {"Tp0L", "CPU", "P-Core 6"},
    {"Tp0P", "CPU", "P-Core 7"},
    {"Tp0X", "CPU", "P-Core 8"},
    {"Tp0b", "CPU", "E-Core 1"},
    {"Tp0T", "CPU", "E-Core Avg"},
    {"Tc0a", "CPU", "CPU Die"},
    {"Tc0b", "CPU", "CPU Die B"},
    {"TC0P", "CPU", "CPU Proximity"},
    {"TC0D", "CPU", "CPU Die"},
    {"TC0E", "CPU", "CPU Die 2"},
    {"TC0F", "CPU", "CPU Die 3"},
    {"Tg0P", "GPU", "GPU Proximity"},
    {"TG0P", "GPU", "GPU Proximity"},
    {"TG0D", "GPU", "GPU Die"},
    {"TG0H", "GPU", "GPU Heatsink"},
    {"TGDD", "GPU", "GPU AMD"},
    {"Tm0P", "Memory", "Memory 1"},
    {"Tm1P", "Memory", "Memory 2"},
    {"Tm2P", "Memory", "Memory 3"},
    {"Tm3P", "Memory", "Memory 4"},
    {"Tp0A", "Power", "Power Die"},
    {"Tw0P", "Power", "Power Supply"},
    {"Ts0P", "Palm Rest", "Palm Rest"},
    {"TB0T", "Battery", "Battery"},
    {"TB1T", "Battery", "Battery 1"},
    {"TH0x", "SSD", "SSD"},
    {"TH0a", "SSD", "SSD A"},
    {"TH0b", "SSD", "SSD B"},
    {"TW0P", "Airport", "Airport"},
    {"TaLP", "Ambient", "Ambient"},
}};

// Display rank of a group: CPU 0, GPU 1, Memory 2, Power 3, Battery 4, SSD 5,
// Palm Rest 6, Ambient 7, Airport 8, anything else 9.
int group_rank(std::string_view group);

// Sorts by group rank, group, the GPU average last within its group, then
// name; stable for equal entries.
void sort_temperatures(std::vector<models::TempSensor>& sensors);

// Without a session, over a connection of its own.
std::vector<models::TempSensor> read_temperatures();
std::vector<models::TempSensor> read_temperatures(SmcSession& smc);

}  // namespace orvanite::platform::macos
