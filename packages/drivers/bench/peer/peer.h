// The V8 module of the bench's peers: what its files share. Each file holds
// one peer (the transport, the library's floors, the drain floor, the wake
// mark, the minimal-handler floor); peer.cc registers their script functions.
#ifndef PEER_PEER_H
#define PEER_PEER_H

#include <node.h>
#include <uv.h>
#include <v8.h>

#include "record.h"
#include "sensor_library.h"

namespace Peer {

// The library's functions, looked up in the running process, and the
// handles this peer opens itself (library_floors.cc).
struct Library {
  decltype(&CPhidgetTemperatureSensor_create) sensorCreate;
  decltype(&CPhidget_open) open;
  decltype(&CPhidgetManager_create) managerCreate;
  decltype(&CPhidgetManager_open) managerOpen;
  decltype(&CPhidgetManager_getAttachedDevices) attachedDevices;
  decltype(&CPhidgetManager_freeAttachedDevicesArray) freeDevices;
  decltype(&CPhidget_getSerialNumber) serialNumber;
  decltype(&CPhidget_getDeviceName) deviceName;
  decltype(&CPhidget_getDeviceVersion) deviceVersion;
  decltype(&CPhidget_getDeviceID) deviceId;
  decltype(&CPhidget_getDeviceClass) deviceClass;
  decltype(&CPhidget_getLibraryVersion) libraryVersion;
  decltype(&CPhidgetTemperatureSensor_getTemperature) temperature;
  decltype(&CPhidgetTemperatureSensor_getAmbientTemperature) ambient;
  decltype(&CPhidgetTemperatureSensor_getTemperatureInputCount) inputCount;
  decltype(&CPhidgetTemperatureSensor_getAmbientTemperatureMax) ambientMax;
  decltype(&CPhidgetTemperatureSensor_getAmbientTemperatureMin) ambientMin;
  decltype(&CPhidgetTemperatureSensor_getThermocoupleType) thermocoupleType;
  decltype(&CPhidgetTemperatureSensor_getTemperatureMax) temperatureMax;
  decltype(&CPhidgetTemperatureSensor_getTemperatureMin) temperatureMin;
  decltype(&CPhidgetManager_set_OnAttach_Handler) managerOnAttach;
  decltype(&CPhidget_set_OnAttach_Handler) onAttach;
  decltype(&CPhidget_set_OnDetach_Handler) onDetach;
  decltype(&CPhidget_set_OnError_Handler) onError;
  decltype(&CPhidget_close) close;
  decltype(&CPhidget_delete) remove;
  CPhidgetTemperatureSensorHandle sensor;
  CPhidgetManagerHandle manager;
};
extern Library library;

// Looks the library up by path in the running process (the very instance
// calorix uses) and fills `library`'s functions.
bool Library_load(const char *path);

// The script functions, by file.
// transport.cc
void Peer_transport(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_onRecords(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_ping(const v8::FunctionCallbackInfo<v8::Value> &info);
// library_floors.cc
void Peer_libraryOpen(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_libraryRun(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_floor(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_floorScript(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_floorList(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_setFloorScript(const v8::FunctionCallbackInfo<v8::Value> &info);
// drain_floor.cc
void Peer_drainFloor(const v8::FunctionCallbackInfo<v8::Value> &info);
// wake_mark.cc
void Peer_wakeMarkStart(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_wakeMarkSend(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_wakeMarkTime(const v8::FunctionCallbackInfo<v8::Value> &info);
// minimal_handlers.cc
void Peer_minimalHandlers(const v8::FunctionCallbackInfo<v8::Value> &info);
void Peer_minimalHandlersReclaim(const v8::FunctionCallbackInfo<v8::Value> &info);

}  // namespace Peer

#endif  // PEER_PEER_H
