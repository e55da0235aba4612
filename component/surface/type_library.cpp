#include "component/surface/type_library.h"

#include "tavro/engine.h"

namespace tavro::surface {
namespace {

const ParamDesc kSendMailParams[] = {
    {"recipient", ParamKind::String},
    {"fromAddress", ParamKind::String},
    {"msgBody", ParamKind::String},
    {"Server", ParamKind::String},
    {"port", ParamKind::Variant, true, Variant(kSmtpPort)},
    {"debugWindow", ParamKind::Variant, true, Variant(false)},
};

const ParamDesc kCheckMailParams[] = {
    {"Server", ParamKind::String},
    {"username", ParamKind::String},
    {"pass", ParamKind::String},
    {"port", ParamKind::Variant, true, Variant(kPop3Port)},
    {"debugWindow", ParamKind::Variant, true, Variant(false)},
};

const ParamDesc kParseMailParams[] = {
    {"msg", ParamKind::String},
};

const FuncDesc kTavroEngineFuncs[] = {
    {DISPID_sendMail, "sendMail", 7, kSendMailParams, ParamKind::None},
    {DISPID_checkMail, "checkMail", 8, kCheckMailParams, ParamKind::Array},
    {DISPID_parseMail, "parseMail", 9, kParseMailParams, ParamKind::Record},
};

const InterfaceDesc kTavroEngine{IID_tavroEngineInterface, "_tavroEngine", /*dual=*/true,
                                 /*hidden=*/true, /*nonExtensible=*/true, kTavroEngineFuncs};

const ParamDesc kPathParams[] = {{"path", ParamKind::String}};
const ParamDesc kDecodeFileParams[] = {{"path", ParamKind::String}, {"SaveAs", ParamKind::String}};
const ParamDesc kEngineParams[] = {{"it", ParamKind::Variant}};
const ParamDesc kPrepParams[] = {{"pthOrStr", ParamKind::String}, {"prepFile", ParamKind::Enum}};

const FuncDesc kB64convertFuncs[] = {
    {DISPID_b64FileEncode, "b64FileEncode", 7, kPathParams, ParamKind::None},
    {DISPID_b64FileDecode, "b64FileDecode", 8, kDecodeFileParams, ParamKind::None},
    {DISPID_b64EncodeEngine, "b64EncodeEngine", 9, kEngineParams, ParamKind::Variant},
    {DISPID_b64DecodeEngine, "b64DecodeEngine", 10, kEngineParams, ParamKind::Variant},
    {DISPID_prepMIME, "prepMIME", 11, kPrepParams, ParamKind::Variant},
};

const InterfaceDesc kB64convert{IID_b64convertInterface, "_b64convert", /*dual=*/true, /*hidden=*/true,
                                /*nonExtensible=*/true, kB64convertFuncs};

const ParamDesc kGetLimitParams[] = {{"name", ParamKind::String}};
const ParamDesc kSetLimitParams[] = {{"name", ParamKind::String}, {"value", ParamKind::Variant}};

const FuncDesc kTavroLimitsFuncs[] = {
    {DISPID_getLimit, "getLimit", 7, kGetLimitParams, ParamKind::Variant},
    {DISPID_setLimit, "setLimit", 8, kSetLimitParams, ParamKind::None},
};

const InterfaceDesc kTavroLimits{IID_tavroLimitsInterface, "_tavroLimits", /*dual=*/true,
                                 /*hidden=*/true, /*nonExtensible=*/true, kTavroLimitsFuncs};

const ParamDesc kOptionParams[] = {{"name", ParamKind::String}};
const ParamDesc kSetOptionParams[] = {{"name", ParamKind::String}, {"value", ParamKind::Variant}};
const ParamDesc kSubmitMailParams[] = {
    {"Server", ParamKind::String},
    {"fromAddress", ParamKind::String},
    {"recipients", ParamKind::Variant},
    {"msgBody", ParamKind::String},
    {"port", ParamKind::Variant, true, Variant(int32_t{0})},
};
const ParamDesc kRetrieveMailParams[] = {
    {"Server", ParamKind::String},
    {"port", ParamKind::Variant, true, Variant(int32_t{0})},
};
const ParamDesc kLastResultParams[] = {{"field", ParamKind::String}};
const ParamDesc kUseRealWindowsParams[] = {{"on", ParamKind::Bool, true, Variant(true)}};

const FuncDesc kTavroMailFuncs[] = {
    {DISPID_setOption, "setOption", 7, kSetOptionParams, ParamKind::None},
    {DISPID_getOption, "getOption", 8, kOptionParams, ParamKind::Variant},
    {DISPID_submitMail, "submitMail", 9, kSubmitMailParams, ParamKind::Variant},
    {DISPID_retrieveMail, "retrieveMail", 10, kRetrieveMailParams, ParamKind::Array},
    {DISPID_lastResult, "lastResult", 11, kLastResultParams, ParamKind::Variant},
    {DISPID_useRealWindows, "useRealWindows", 12, kUseRealWindowsParams, ParamKind::Bool},
};

const InterfaceDesc kTavroMail{IID_tavroMailInterface, "_tavroMail", /*dual=*/true,
                               /*hidden=*/true, /*nonExtensible=*/true, kTavroMailFuncs};

const InterfaceDesc* const kInterfaces[] = {&kTavroEngine, &kB64convert, &kTavroLimits,
                                            &kTavroMail};

const ClassDesc kClasses[] = {
    {CLSID_tavroEngine, "tavroEngine", "tavro.tavroEngine", &kTavroEngine, /*creatable=*/true,
     /*predeclared=*/true},
    {CLSID_b64convert, "b64convert", "tavro.b64convert", &kB64convert, /*creatable=*/true,
     /*predeclared=*/false},
    // Classes added later come after these, so that none of the earlier ones
    // moves; each keeps its members as they first were.
    {CLSID_tavroLimits, "tavroLimits", "tavro.tavroLimits", &kTavroLimits, /*creatable=*/true,
     /*predeclared=*/false},
    {CLSID_tavroMail, "tavroMail", "tavro.tavroMail", &kTavroMail, /*creatable=*/true,
     /*predeclared=*/false},
};

const FieldDesc kParsedFields[] = {
    {"body", ParamKind::String},
    {"from", ParamKind::String},
    {"subj", ParamKind::String},
    {"atch", ParamKind::String},
};
// Fixed arrays of strings: b64Chr 0 to 65, binHex and hexChr 0 to 16.
const FieldDesc kLibFields[] = {
    {"b64Chr", ParamKind::Array},
    {"binHex", ParamKind::Array},
    {"hexChr", ParamKind::Array},
};
const RecordDesc kRecords[] = {
    {RECID_parsed, "parsed", kParsedFields},
    {RECID_lib, "lib", kLibFields},
};

const EnumValue kArgTypeValues[] = {{"isString", 0}, {"isPath", 1}};
const EnumDesc kEnums[] = {{ENUMID_ArgType, "ArgType", kArgTypeValues}};

const TypeLibDesc kTypeLib{LIBID_tavro, "tavro", 1, 0, /*lcid=*/0, kClasses, kInterfaces, kRecords,
                           kEnums};

}  // namespace

const TypeLibDesc& typeLibrary() { return kTypeLib; }
const InterfaceDesc& tavroEngineInterface() { return kTavroEngine; }
const ClassDesc& tavroEngineClass() { return kClasses[0]; }
const InterfaceDesc& b64convertInterface() { return kB64convert; }
const ClassDesc& b64convertClass() { return kClasses[1]; }
const InterfaceDesc& tavroLimitsInterface() { return kTavroLimits; }
const ClassDesc& tavroLimitsClass() { return kClasses[2]; }
const InterfaceDesc& tavroMailInterface() { return kTavroMail; }
const ClassDesc& tavroMailClass() { return kClasses[3]; }

}  // namespace tavro::surface
