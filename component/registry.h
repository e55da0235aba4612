// The per-user registry of component classes: $XDG_DATA_HOME/tavro/registry.ini
// (default ~/.local/share), owner-only.
//
// Each class has a section "CLSID/{id}" (Name, ProgID, InprocServer: the
// absolute path of the library file, ThreadingModel, TypeLib) and a section
// "ProgID/<programmatic name>" (CLSID); the type library has "TypeLib/{id}/
// <major>.<minor>" (Name, LCID, Path). Writers hold a lock beside the file and
// replace it atomically, so records of other libraries in the same file
// survive and a reader never sees a half-written file.
//
// Reading needs none of the library's code: hosts that load the library by
// name build this file into their own program (tavro_host).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "component/server.h"
#include "tavro/com.h"

namespace tavro::com {

inline constexpr std::string_view kThreadingModel = "Apartment";

std::filesystem::path registryFile();

// The records of every class in the table and of its type library, served by
// the library file `library`. Records already there are replaced. Throws
// std::system_error naming the file.
void writeRecords(const ClassTable& table, const std::filesystem::path& library);
// Removes exactly the records writeRecords makes for this table; a
// programmatic name now pointing at another class stays.
void removeRecords(const ClassTable& table);

struct ClassRecord {
  Guid clsid;
  std::string progId;
  std::filesystem::path library;
  std::string threadingModel;
};

// The class registered under a programmatic name (any case), or nothing.
// Throws std::system_error when the file exists and cannot be read.
std::optional<ClassRecord> findClass(std::string_view progId);

// The absolute path of the loaded file (library or program) that holds
// `address`; empty when it cannot be told.
std::filesystem::path fileHolding(const void* address);

}  // namespace tavro::com
