// The control add-on's N-API helpers: argument reading that throws a
// TypeError naming the argument, value makers, and the Error a failed
// library call becomes. Each reader returns false with an exception pending.
#ifndef CALORIX_SIMULATOR_NAPI_H
#define CALORIX_SIMULATOR_NAPI_H

#include <node_api.h>

#include <string>

namespace CalorixControl {

// The most any control function takes: the storm's seven numbers.
constexpr size_t kMaxArgs = 7;

struct Args {
  napi_value argv[kMaxArgs];
  size_t argc = kMaxArgs;
};

// Throws the last N-API error unless an exception is already pending.
bool check(napi_env env, napi_status status);
bool typeError(napi_env env, const char *name, const char *expected);
// Missing arguments read as undefined.
bool getArgs(napi_env env, napi_callback_info info, Args *args);
napi_valuetype typeOf(napi_env env, napi_value value);
bool isObject(napi_env env, napi_value value);

bool toInt(napi_env env, napi_value value, const char *name, int *out);
bool toDouble(napi_env env, napi_value value, const char *name, double *out);
bool toBool(napi_env env, napi_value value, const char *name, bool *out);
bool toString(napi_env env, napi_value value, const char *name, std::string *out);

// A binding that turns a setting of the library on or off from its one
// boolean argument, named name in the error a wrong argument gives.
napi_value callSwitch(napi_env env, napi_callback_info info, const char *name, void (*turn)(int on));

// *has: the object has the property, and it is not undefined.
bool property(napi_env env, napi_value object, const char *name, napi_value *out, bool *has);
bool requiredInt(napi_env env, napi_value object, const char *name, int *out);
bool requiredDouble(napi_env env, napi_value object, const char *name, double *out);
bool optionalInt(napi_env env, napi_value object, const char *name, int *out, bool *has);
bool optionalDouble(napi_env env, napi_value object, const char *name, double *out, bool *has);
bool optionalBool(napi_env env, napi_value object, const char *name, bool *out);

napi_value undefined(napi_env env);
napi_value makeInt(napi_env env, long long value);
napi_value makeDouble(napi_env env, double value);
napi_value makeBool(napi_env env, bool value);
napi_value makeString(napi_env env, const char *text, size_t length = NAPI_AUTO_LENGTH);
napi_value makeNull(napi_env env);
void set(napi_env env, napi_value object, const char *name, napi_value value);

// A non-zero result of the library becomes an Error carrying its code.
napi_value failed(napi_env env, const char *what, int rc);
// The same with a message of the caller's.
napi_value failedWith(napi_env env, const char *message, int rc);
// undefined for 0, else failed().
napi_value result(napi_env env, const char *what, int rc);

struct Function {
  const char *name;
  napi_callback callback;
};

// Sets each function on exports under its name.
template <size_t N>
bool Exports_define(napi_env env, napi_value exports, const Function (&functions)[N]) {
  for (const Function &function : functions) {
    napi_value value;
    if (!check(env, napi_create_function(env, function.name, NAPI_AUTO_LENGTH, function.callback, nullptr, &value))) {
      return false;
    }
    set(env, exports, function.name, value);
  }
  return true;
}

}  // namespace CalorixControl

#endif  // CALORIX_SIMULATOR_NAPI_H
