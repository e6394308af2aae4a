// The operations of the sensor library (phidget21) that calorix calls, as
// calorix calls them. Every operation returns 0 on success and any other
// value on failure, and hands its values back through out pointers.
//
// The handle types are opaque: the module never looks inside them. A
// temperature-sensor handle is a device handle as well, and is passed to the
// CPhidget_ operations cast to CPhidgetHandle.
//
// Both the vendor's library and calorix's simulated library implement
// exactly these declarations, under the same library name, so either one can
// be loaded under the add-on without rebuilding it.
#ifndef CALORIX_SENSOR_LIBRARY_H
#define CALORIX_SENSOR_LIBRARY_H

#if defined(_WIN32)
#define PHIDGET_CALL __stdcall
#if defined(CALORIX_SENSOR_LIBRARY_BUILD)
#define PHIDGET_API __declspec(dllexport)
#else
#define PHIDGET_API __declspec(dllimport)
#endif
#else
#define PHIDGET_CALL
#define PHIDGET_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _CPhidget *CPhidgetHandle;
typedef struct _CPhidgetManager *CPhidgetManagerHandle;
typedef struct _CPhidgetTemperatureSensor *CPhidgetTemperatureSensorHandle;

// 32-bit codes of the library. Class and id codes are non-negative; the
// thermocouple type is 1 to 4 for K, J, E, T.
typedef int CPhidget_DeviceClass;
typedef int CPhidget_DeviceID;
typedef int CPhidgetTemperatureSensor_ThermocoupleType;

// Handlers run on the library's own threads and return 0.
typedef int(PHIDGET_CALL *CPhidgetManager_AttachHandler)(CPhidgetHandle device, void *userPtr);
typedef int(PHIDGET_CALL *CPhidget_AttachHandler)(CPhidgetHandle device, void *userPtr);
typedef int(PHIDGET_CALL *CPhidget_DetachHandler)(CPhidgetHandle device, void *userPtr);
typedef int(PHIDGET_CALL *CPhidget_ErrorHandler)(CPhidgetHandle device, void *userPtr, int errorCode,
                                                 const char *errorText);

// Device manager.
PHIDGET_API int PHIDGET_CALL CPhidgetManager_create(CPhidgetManagerHandle *manager);
PHIDGET_API int PHIDGET_CALL CPhidgetManager_open(CPhidgetManagerHandle manager);
PHIDGET_API int PHIDGET_CALL CPhidgetManager_close(CPhidgetManagerHandle manager);
PHIDGET_API int PHIDGET_CALL CPhidgetManager_delete(CPhidgetManagerHandle manager);
PHIDGET_API int PHIDGET_CALL CPhidgetManager_set_OnAttach_Handler(CPhidgetManagerHandle manager,
                                                                  CPhidgetManager_AttachHandler handler, void *userPtr);
PHIDGET_API int PHIDGET_CALL CPhidgetManager_getAttachedDevices(CPhidgetManagerHandle manager,
                                                                CPhidgetHandle *devices[], int *count);
PHIDGET_API int PHIDGET_CALL CPhidgetManager_freeAttachedDevicesArray(CPhidgetHandle devices[]);

// Devices and temperature sensors: life cycle and handlers.
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_create(CPhidgetTemperatureSensorHandle *sensor);
PHIDGET_API int PHIDGET_CALL CPhidget_open(CPhidgetHandle device, int serialNumber);
PHIDGET_API int PHIDGET_CALL CPhidget_close(CPhidgetHandle device);
PHIDGET_API int PHIDGET_CALL CPhidget_delete(CPhidgetHandle device);
PHIDGET_API int PHIDGET_CALL CPhidget_set_OnAttach_Handler(CPhidgetHandle device, CPhidget_AttachHandler handler,
                                                           void *userPtr);
PHIDGET_API int PHIDGET_CALL CPhidget_set_OnDetach_Handler(CPhidgetHandle device, CPhidget_DetachHandler handler,
                                                           void *userPtr);
PHIDGET_API int PHIDGET_CALL CPhidget_set_OnError_Handler(CPhidgetHandle device, CPhidget_ErrorHandler handler,
                                                          void *userPtr);

// Device identity. Texts are NUL-terminated UTF-8 and belong to the library.
PHIDGET_API int PHIDGET_CALL CPhidget_getSerialNumber(CPhidgetHandle device, int *serialNumber);
PHIDGET_API int PHIDGET_CALL CPhidget_getDeviceVersion(CPhidgetHandle device, int *deviceVersion);
PHIDGET_API int PHIDGET_CALL CPhidget_getDeviceID(CPhidgetHandle device, CPhidget_DeviceID *deviceId);
PHIDGET_API int PHIDGET_CALL CPhidget_getDeviceClass(CPhidgetHandle device, CPhidget_DeviceClass *deviceClass);
PHIDGET_API int PHIDGET_CALL CPhidget_getDeviceName(CPhidgetHandle device, const char **deviceName);
PHIDGET_API int PHIDGET_CALL CPhidget_getLibraryVersion(const char **libraryVersion);

// Temperature readings and ranges.
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getTemperature(CPhidgetTemperatureSensorHandle sensor, int input,
                                                                      double *temperature);
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getAmbientTemperature(CPhidgetTemperatureSensorHandle sensor,
                                                                             double *temperature);
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getTemperatureInputCount(CPhidgetTemperatureSensorHandle sensor,
                                                                                int *count);
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getAmbientTemperatureMax(CPhidgetTemperatureSensorHandle sensor,
                                                                                double *maximum);
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getAmbientTemperatureMin(CPhidgetTemperatureSensorHandle sensor,
                                                                                double *minimum);
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getThermocoupleType(
    CPhidgetTemperatureSensorHandle sensor, int input, CPhidgetTemperatureSensor_ThermocoupleType *type);
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getTemperatureMax(CPhidgetTemperatureSensorHandle sensor,
                                                                         int input, double *maximum);
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getTemperatureMin(CPhidgetTemperatureSensorHandle sensor,
                                                                         int input, double *minimum);

#ifdef __cplusplus
}
#endif

#endif  // CALORIX_SENSOR_LIBRARY_H
