// The type library "tavro" 1.0, locale neutral: the classes, interfaces,
// records and enumeration that the library publishes.
#pragma once

#include "tavro/typelib.h"

namespace tavro::surface {

const TypeLibDesc& typeLibrary();

// Parts of it that the library's objects use directly.
const InterfaceDesc& tavroEngineInterface();  // _tavroEngine
const ClassDesc& tavroEngineClass();
const InterfaceDesc& b64convertInterface();  // _b64convert
const ClassDesc& b64convertClass();
const InterfaceDesc& tavroLimitsInterface();  // _tavroLimits
const ClassDesc& tavroLimitsClass();
const InterfaceDesc& tavroMailInterface();  // _tavroMail
const ClassDesc& tavroMailClass();

}  // namespace tavro::surface
