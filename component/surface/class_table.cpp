#include "component/surface/class_table.h"

#include "component/surface/converter_object.h"
#include "component/surface/engine_object.h"
#include "component/surface/limits_object.h"
#include "component/surface/mail_object.h"
#include "component/surface/type_library.h"
#include "component/object.h"

namespace tavro::surface {

const com::ClassTable& classTable() {
  static const com::ClassEntry kClasses[] = {
      {&tavroEngineClass(), com::classFactory<EngineObject>, EngineObject::getGlobal},
      {&b64convertClass(), com::classFactory<ConverterObject>, nullptr},
      {&tavroLimitsClass(), com::classFactory<LimitsObject>, nullptr},
      {&tavroMailClass(), com::classFactory<MailObject>, nullptr},
  };
  static const com::ClassTable kTable{&typeLibrary(), kClasses};
  return kTable;
}

}  // namespace tavro::surface
