// Reading the entries of list parameters (waypoints, pillars) from XmlRpc values.
//
// Numbers may be written as integers or as floating-point numbers; an entry of the wrong shape is
// a configuration error on which a program does not start, reported with the list name, the
// entry's index and the key.
#pragma once

#include <xmlrpcpp/XmlRpcException.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <stdexcept>
#include <string>

namespace vexa
{

class ConfigError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// An integer converted to double, or a floating-point number; anything else throws
// XmlRpc::XmlRpcException, as reading a double from it would.
double xmlNumber(const XmlRpc::XmlRpcValue& value);

// Checks one list entry; each throws ConfigError("<list>[<index>]: ...") when the entry or the key
// has the wrong type.
void requireStruct(const XmlRpc::XmlRpcValue& entry, const std::string& list, int index);
// A required key holding an integer or a finite floating-point number.
double requireNumber(XmlRpc::XmlRpcValue& entry, const std::string& list, int index, const char* key);
// An optional number, NaN and infinities included: false when the key is absent.
bool optionalNumber(XmlRpc::XmlRpcValue& entry, const std::string& list, int index, const char* key,
                    double& out);
// An optional integer (a floating-point number such as 1.0 is refused): false when absent.
bool optionalInt(XmlRpc::XmlRpcValue& entry, const std::string& list, int index, const char* key, int& out);
// An optional string: false when absent.
bool optionalString(XmlRpc::XmlRpcValue& entry, const std::string& list, int index, const char* key,
                    std::string& out);

}  // namespace vexa
