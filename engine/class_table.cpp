/*
 * Builds the one table that ties each class description to its factory function and, for the
 * engine class alone, to a global instance.
 */
#include "engine/class_table.h"

#include "engine/converter_object.h"
#include "engine/engine_object.h"
#include "engine/limits_object.h"
#include "engine/mail_object.h"
#include "engine/type_library.h"
#include "component/object.h"

namespace tavro::engine {

const com::ClassTable& classTable() {
  // Both statics must outlive the call: the table refers to this array, and callers hold a
  // reference to the table.
  static const com::ClassEntry kClasses[] = {
      {&tavroEngineClass(), com::classFactory<EngineObject>, EngineObject::getGlobal},
      {&b64convertClass(), com::classFactory<ConverterObject>, nullptr},
      {&tavroLimitsClass(), com::classFactory<LimitsObject>, nullptr},
      {&tavroMailClass(), com::classFactory<MailObject>, nullptr},
  };
  static const com::ClassTable kTable{&typeLibrary(), kClasses};
  return kTable;
}

}  // namespace tavro::engine
