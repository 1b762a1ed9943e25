"""tervalo: loads in climbing-rope systems. The native core lives in tervalo._nativecore."""
