// The gateway goes through the second entry: a direct answer first is passed over.
function FindProxyForURL(url, host) {
    if (host == "direct.example.com")
        return "DIRECT";
    return "DIRECT; PROXY 10.4.4.4:3128";
}
