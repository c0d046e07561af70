/*
 * Reads typed fields from the struct entries of a parameter list. A field of the wrong type throws
 * a ConfigError whose text names the list, the entry's index and the key. A missing key also
 * throws for a required number, while the optional readers return false and leave the output
 * untouched, so a default set beforehand survives. requireStruct goes first, so that an entry of
 * another type is reported as such.
 */
#include "vexa_core/common/xml_params.h"

#include <cmath>

namespace vexa
{
namespace
{
std::string where(const std::string& list, int index, const char* key)
{
  return "'" + list + "' entry " + std::to_string(index) + ": key '" + key + "'";
}

bool isNumber(const XmlRpc::XmlRpcValue& v)
{
  return v.getType() == XmlRpc::XmlRpcValue::TypeInt || v.getType() == XmlRpc::XmlRpcValue::TypeDouble;
}
}  // namespace

double xmlNumber(const XmlRpc::XmlRpcValue& value)
{
  // XmlRpcValue's conversions are non-const; the value is only read.
  XmlRpc::XmlRpcValue& v = const_cast<XmlRpc::XmlRpcValue&>(value);
  // XmlRpcValue's double conversion throws on an int, so a parameter written as 2 instead of 2.0
  // has to be read as an int and then widened.
  if (v.getType() == XmlRpc::XmlRpcValue::TypeInt)
    return static_cast<double>(static_cast<int>(v));
  return static_cast<double>(v);
}

void requireStruct(const XmlRpc::XmlRpcValue& entry, const std::string& list, int index)
{
  if (entry.getType() != XmlRpc::XmlRpcValue::TypeStruct)
    throw ConfigError("'" + list + "' entry " + std::to_string(index) + " is not a struct");
}

double requireNumber(XmlRpc::XmlRpcValue& entry, const std::string& list, int index, const char* key)
{
  // Indexing a non-const struct inserts an absent key, so presence is tested before entry[key] is
  // touched.
  if (!entry.hasMember(key))
    throw ConfigError(where(list, index, key) + " is missing");
  if (!isNumber(entry[key]))
    throw ConfigError(where(list, index, key) + " is not a number");
  const double value = xmlNumber(entry[key]);
  // A position of NaN or infinity would be carried into every setpoint computed from it.
  if (!std::isfinite(value))
    throw ConfigError(where(list, index, key) + " is not finite");
  return value;
}

bool optionalNumber(XmlRpc::XmlRpcValue& entry, const std::string& list, int index, const char* key,
                    double& out)
{
  if (!entry.hasMember(key))
    return false;
  if (!isNumber(entry[key]))
    throw ConfigError(where(list, index, key) + " is not a number");
  out = xmlNumber(entry[key]);
  return true;
}

bool optionalInt(XmlRpc::XmlRpcValue& entry, const std::string& list, int index, const char* key, int& out)
{
  if (!entry.hasMember(key))
    return false;
  // A double is refused even when it is whole: 3.0 does not pass for 3.
  if (entry[key].getType() != XmlRpc::XmlRpcValue::TypeInt)
    throw ConfigError(where(list, index, key) + " is not an integer");
  out = static_cast<int>(entry[key]);
  return true;
}

bool optionalString(XmlRpc::XmlRpcValue& entry, const std::string& list, int index, const char* key,
                    std::string& out)
{
  if (!entry.hasMember(key))
    return false;
  if (entry[key].getType() != XmlRpc::XmlRpcValue::TypeString)
    throw ConfigError(where(list, index, key) + " is not a string");
  out = static_cast<std::string>(entry[key]);
  return true;
}

}  // namespace vexa
