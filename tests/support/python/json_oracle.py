"""The one oracle of the answer minifier, written apart from it: the JSON
text with the whitespace between tokens removed and every token byte for
byte as it was. Used by the minifier's check against Python's json module
and by the batch tool's end-to-end tests, for what `answer` must hold."""


def without_whitespace_between_tokens(text):
    out = bytearray()
    in_string = escaped = False
    for byte in text:
        if in_string:
            out.append(byte)
            if escaped:
                escaped = False
            elif byte == 0x5C:
                escaped = True
            elif byte == 0x22:
                in_string = False
        elif byte not in b" \t\r\n":
            out.append(byte)
            in_string = byte == 0x22
    return bytes(out)
