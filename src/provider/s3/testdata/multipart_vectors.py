#!/usr/bin/env python3
"""Reference signatures of the multipart upload calls, from botocore.

Prints the Authorization header of each header-signed request and the
presigned UploadPart URL that client_test.cpp checks the S3 client against.
Run it with any Python that has botocore; nothing is sent anywhere.

The requests are the ones the client sends: virtual-hosted addressing on
examplebucket.s3.amazonaws.com (over http for the header-signed ones, so the
payload is hashed into X-Amz-Content-Sha256), the credentials of the S3
documentation examples, region us-east-1, the clock at 2013-05-24T00:00:00Z.
"""
import datetime
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

CREDENTIALS = Credentials("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")
NOW = datetime.datetime(2013, 5, 24, 0, 0, 0)
HOST = "examplebucket.s3.amazonaws.com"
# A key with a blank and a non-ASCII character, encoded as the path is sent.
PATH = "/dir/my%20file%20%C3%A9.bin"
# An upload id with characters that need escaping: "2~iCw_lD+Y/8v=a b".
UPLOAD_ID = "2~iCw_lD%2BY%2F8v%3Da%20b"

COMPLETE_BODY = (
    '<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
    '<Part><PartNumber>1</PartNumber><ETag>"a54357aff0632cce46d942af68356b38"</ETag></Part>'
    '<Part><PartNumber>2</PartNumber><ETag>"0c78aef83f66abc1fa1e8477f296d394"</ETag></Part>'
    '<Part><PartNumber>3</PartNumber><ETag>"acbd18db4cc2f85cedef654fccc4a4d8"</ETag></Part>'
    "</CompleteMultipartUpload>"
)

HEADER_SIGNED = [
    ("CreateMultipartUpload", "POST", PATH + "?uploads",
     {"Content-Type": "video/mp4", "X-Amz-Acl": "public-read"}, b""),
    ("ListParts", "GET", PATH + "?uploadId=" + UPLOAD_ID + "&part-number-marker=2&max-parts=100",
     {}, b""),
    ("CompleteMultipartUpload", "POST", PATH + "?uploadId=" + UPLOAD_ID,
     {"Content-Type": "application/xml"}, COMPLETE_BODY.encode()),
    ("AbortMultipartUpload", "DELETE", PATH + "?uploadId=" + UPLOAD_ID, {}, b""),
    ("ListMultipartUploads", "GET",
     "/?uploads&prefix=dir%2Fmy%20&key-marker=dir%2Fa&upload-id-marker=" + UPLOAD_ID, {}, b""),
]


def main():
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=NOW):
        for name, method, target, headers, body in HEADER_SIGNED:
            request = AWSRequest(method=method, url="http://" + HOST + target,
                                 headers=dict(headers), data=body)
            botocore.auth.S3SigV4Auth(CREDENTIALS, "s3", "us-east-1").add_auth(request)
            print(name, method, target)
            print("  X-Amz-Content-SHA256:", request.headers["X-Amz-Content-SHA256"])
            print("  Authorization:", request.headers["Authorization"])

        request = AWSRequest(method="PUT", url="https://" + HOST + PATH,
                             params={"partNumber": "7", "uploadId": "2~iCw_lD+Y/8v=a b"})
        botocore.auth.S3SigV4QueryAuth(CREDENTIALS, "s3", "us-east-1", expires=3600).add_auth(request)
        print("UploadPart (presigned)")
        print(" ", request.url)


if __name__ == "__main__":
    main()
