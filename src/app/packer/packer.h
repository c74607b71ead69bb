// Uploading a payload body: one file as a gzip member, several files (and every log collection)
// as a tar archive that a second thread writes into a pipe, gzip-compressed on the way out.
// Nothing is packed to disk; the upload pulls the compressed bytes as it sends them.
#pragma once

#include <string>
#include <vector>

#include "app/payload.h"
#include "rw/client.h"

namespace qel::bugreport::Packer {

// Uploads the content as one gzip member named after the content's file name. With the `debug`
// option the uploaded bytes also go to "<name>.test.gz" in the current folder (error 110 when
// that cannot be opened). Every failure, of the upload or of the stream, is thrown.
void SendFileUsingGZip(rw::Client& client, const rw::submit::Response& response, PayloadContent& content);

// Uploads the files, in order, as a gzip-compressed tar archive named `name` + ".tar". A file
// that cannot be packed completely is skipped or zero-filled, keeps its place on disk (its
// delete-after-submit flag is cleared) and makes the result false. With the `debug` option the
// uploaded bytes also go to "lastsubmit.tar.gz" in the log folder (error 110 when that cannot be
// opened). Upload failures are thrown, after the tar thread has ended.
bool SendFilesUsingTarGzip(rw::Client& client, const rw::submit::Response& response, const std::wstring name,
                           std::vector<FileInfo>& files);

}  // namespace qel::bugreport::Packer
