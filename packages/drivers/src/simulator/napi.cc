// The control add-on's N-API helpers (napi.h).
#include "napi.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace CalorixControl {

// A pending exception is left as it is, so one thrown by script code that the failed call ran,
// such as a getter, reaches the script instead of a general N-API error. The false result lets
// readers chain calls with && and || and stop at the first failure.
bool check(napi_env env, napi_status status) {
  if (status == napi_ok) {
    return true;
  }
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) {
    const napi_extended_error_info *info = nullptr;
    napi_get_last_error_info(env, &info);
    napi_throw_error(env, nullptr,
                     info != nullptr && info->error_message != nullptr ? info->error_message : "N-API call failed");
  }
  return false;
}

// Always returns false, so a reader can throw and fail in one return statement. A message over 159
// characters is cut to fit the buffer.
bool typeError(napi_env env, const char *name, const char *expected) {
  char message[160];
  std::snprintf(message, sizeof message, "%s must be %s", name, expected);
  napi_throw_type_error(env, nullptr, message);
  return false;
}

// args->argc must hold the capacity of argv on entry, as a fresh Args does; N-API replaces it with
// the number of arguments passed.
bool getArgs(napi_env env, napi_callback_info info, Args *args) {
  if (!check(env, napi_get_cb_info(env, info, &args->argc, args->argv, nullptr, nullptr))) {
    return false;
  }
  // With two arguments passed, slots 2 to 6 become undefined. With more than seven, argc exceeds
  // kMaxArgs and the loop does nothing, so argc must not be used as a bound on argv.
  for (size_t i = args->argc; i < kMaxArgs; i++) {
    napi_get_undefined(env, &args->argv[i]);
  }
  return true;
}

napi_valuetype typeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type;
}

bool toInt(napi_env env, napi_value value, const char *name, int *out) {
  double number = 0;
  // The range is tested on the double because converting an out-of-range double to int is
  // undefined behaviour. 3.0 passes as 3; 2.5 differs from its truncation 2, and 2147483648 is
  // above INT_MAX, so both are refused.
  if (typeOf(env, value) != napi_number || !check(env, napi_get_value_double(env, value, &number)) ||
      !std::isfinite(number) || number != std::trunc(number) || number < INT_MIN || number > INT_MAX) {
    return typeError(env, name, "a 32-bit integer");
  }
  *out = static_cast<int>(number);
  return true;
}

// NaN and the infinities are numbers to N-API and pass; a caller that needs a finite value must
// test for it.
bool toDouble(napi_env env, napi_value value, const char *name, double *out) {
  if (typeOf(env, value) != napi_number) {
    return typeError(env, name, "a number");
  }
  return check(env, napi_get_value_double(env, value, out));
}

bool toBool(napi_env env, napi_value value, const char *name, bool *out) {
  if (typeOf(env, value) != napi_boolean) {
    return typeError(env, name, "a boolean");
  }
  return check(env, napi_get_value_bool(env, value, out));
}

bool toString(napi_env env, napi_value value, const char *name, std::string *out) {
  if (typeOf(env, value) != napi_string) {
    return typeError(env, name, "a string");
  }
  // The first call, without a buffer, only measures the UTF-8 bytes, leaving out the terminator.
  size_t length = 0;
  if (!check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length))) {
    return false;
  }
  out->assign(length, '\0');
  // The size passed must count the NUL, or the last character would be lost: "abc" measures 3 and
  // is read with 4, the NUL landing on the string's own terminator.
  return check(env, napi_get_value_string_utf8(env, value, &(*out)[0], length + 1, &length));
}

// False means an exception is pending, not that the property is absent. *out may be read only when
// the result and *has are both true. A null value counts as present, so the typed readers refuse
// it with a TypeError.
bool property(napi_env env, napi_value object, const char *name, napi_value *out, bool *has) {
  if (!check(env, napi_has_named_property(env, object, name, has))) {
    return false;
  }
  if (!*has) {
    return true;
  }
  if (!check(env, napi_get_named_property(env, object, name, out))) {
    return false;
  }
  *has = typeOf(env, *out) != napi_undefined;
  return true;
}

// A missing property throws the same TypeError as one of the wrong type.
bool requiredInt(napi_env env, napi_value object, const char *name, int *out) {
  napi_value value;
  bool has = false;
  if (!property(env, object, name, &value, &has)) {
    return false;
  }
  return has ? toInt(env, value, name, out) : typeError(env, name, "a 32-bit integer");
}

bool requiredDouble(napi_env env, napi_value object, const char *name, double *out) {
  napi_value value;
  bool has = false;
  if (!property(env, object, name, &value, &has)) {
    return false;
  }
  return has ? toDouble(env, value, name, out) : typeError(env, name, "a number");
}

// An absent property is a success that leaves *out untouched, so a default stored there beforehand
// survives.
bool optionalInt(napi_env env, napi_value object, const char *name, int *out, bool *has) {
  napi_value value;
  return property(env, object, name, &value, has) && (!*has || toInt(env, value, name, out));
}

bool optionalDouble(napi_env env, napi_value object, const char *name, double *out, bool *has) {
  napi_value value;
  return property(env, object, name, &value, has) && (!*has || toDouble(env, value, name, out));
}

bool optionalBool(napi_env env, napi_value object, const char *name, bool *out) {
  napi_value value;
  bool has = false;
  return property(env, object, name, &value, &has) && (!has || toBool(env, value, name, out));
}

bool isObject(napi_env env, napi_value value) {
  return typeOf(env, value) == napi_object;
}

// A missing argument reads as undefined and so throws the TypeError too; turn is not called then.
napi_value callSwitch(napi_env env, napi_callback_info info, const char *name, void (*turn)(int on)) {
  Args args;
  bool on;
  if (!getArgs(env, info, &args) || !toBool(env, args.argv[0], name, &on)) {
    return nullptr;
  }
  turn(on ? 1 : 0);
  return undefined(env);
}

napi_value undefined(napi_env env) {
  napi_value result;
  napi_get_undefined(env, &result);
  return result;
}

// JavaScript numbers are doubles, so values are exact up to 2^53; 9007199254740993 would arrive as
// 9007199254740992.
napi_value makeInt(napi_env env, long long value) {
  napi_value result;
  napi_create_double(env, static_cast<double>(value), &result);
  return result;
}

napi_value makeDouble(napi_env env, double value) {
  napi_value result;
  napi_create_double(env, value, &result);
  return result;
}

napi_value makeBool(napi_env env, bool value) {
  napi_value result;
  napi_get_boolean(env, value, &result);
  return result;
}

napi_value makeString(napi_env env, const char *text, size_t length) {
  napi_value result;
  napi_create_string_utf8(env, text, length, &result);
  return result;
}

napi_value makeNull(napi_env env) {
  napi_value result;
  napi_get_null(env, &result);
  return result;
}

void set(napi_env env, napi_value object, const char *name, napi_value value) {
  napi_set_named_property(env, object, name, value);
}

napi_value failed(napi_env env, const char *what, int rc) {
  char message[160];
  std::snprintf(message, sizeof message, "%s failed with code %d", what, rc);
  return failedWith(env, message, rc);
}

// Returns nullptr so that a binding can return the call directly while the exception is pending.
napi_value failedWith(napi_env env, const char *message, int rc) {
  napi_value error;
  napi_value text = makeString(env, message);
  // N-API takes an error code only as a JavaScript string, so none is passed here and the number
  // is set as a property below; scripts can then compare code with 101.
  napi_create_error(env, nullptr, text, &error);
  set(env, error, "code", makeInt(env, rc));
  napi_throw(env, error);
  return nullptr;
}

napi_value result(napi_env env, const char *what, int rc) {
  return rc == 0 ? undefined(env) : failed(env, what, rc);
}

}  // namespace CalorixControl
