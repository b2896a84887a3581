/*
 * Finds a component's row in componentTable by its numeric id, the first match winning; the text
 * lookups all go through FindComponent and answer an unlisted id with an empty string, so callers
 * test for empty.
 */
#include "secureboot/component_ids.hpp"

const ComponentNames* FindComponent(uint32_t componentId)
{
    for (const auto& row : componentTable)
    {
        if (row.componentId == componentId)
        {
            return &row;
        }
    }
    return nullptr;
}

std::string ServiceNameOf(uint32_t componentId)
{
    const auto* row = FindComponent(componentId);
    return row != nullptr ? row->serviceName : "";
}

std::string ReportNameOf(uint32_t componentId)
{
    const auto* row = FindComponent(componentId);
    return row != nullptr ? row->reportName : "";
}

std::string InterfaceSuffixOf(uint32_t componentId)
{
    const auto* row = FindComponent(componentId);
    return row != nullptr ? row->interfaceSuffix : "";
}
