// filled by the page bridge
