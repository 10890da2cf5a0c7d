/*
 * Defines the single process-wide converter between the SDK's parameter kinds and the wire's
 * descriptor types.
 */
#include "Parameter/ParameterStorageConverter.h"

namespace Orrery {

// The entries follow ParameterType's order, so kind i is stored as entry i. Nine entries fill all
// N = 9 slots, so none is copied from the default. A wire type that is not listed reads back as
// TYPE_INTEGER.
ParameterTypeStorageConverter::ParameterTypeStorageConverter()
    : TableMappingStorageConverter({
          VeskProtocolMessage::ParameterDescriptor_Type_NUMERIC_INT,             // integer
          VeskProtocolMessage::ParameterDescriptor_Type_NUMERIC_FLOAT,           // float
          VeskProtocolMessage::ParameterDescriptor_Type_STRING,                  // text
          VeskProtocolMessage::ParameterDescriptor_Type_STRING_LIST,             // string list
          VeskProtocolMessage::ParameterDescriptor_Type_TOGGLE,                  // toggle
          VeskProtocolMessage::ParameterDescriptor_Type_DATABASE_SELECTOR,       // database selector
          VeskProtocolMessage::ParameterDescriptor_Type_DATABASE_UUID_SELECTOR,  // database UUID selector
          VeskProtocolMessage::ParameterDescriptor_Type_OBJECT_ALIAS,            // object alias
          VeskProtocolMessage::ParameterDescriptor_Type_OBJECT_SELECTOR,         // object selector
      }) {}

const ParameterTypeStorageConverter sParameterTypeStorageConverter;

}  // namespace Orrery
