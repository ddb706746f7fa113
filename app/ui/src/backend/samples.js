// Sample disks and found files for the browser demonstration. Nothing here touches the machine.

const GB = 1_000_000_000;

export const DEMO_DEVICES = [
  {
    id: 'demo-device-camera-card',
    label: 'CAMERA_CARD',
    model: 'USB Card Reader',
    capacityBytes: 64 * GB,
    removable: true,
    internal: false,
    solidState: null,
    systemDisk: false,
    readOnly: false,
    containsEncryptedVolume: false,
    encryptionInventoryComplete: true,
    encryptionDetail: null,
    failingMedia: false,
    acquisitionSupported: true,
    unknownEncryptionCarveEligible: false,
    connection: 'USB',
    availability: 'ready',
    availabilityDetail: 'Ready for a read-only scan. Keep the card reader connected until the scan finishes.',
    analysisSupported: true,
    wholeDeviceCarveSupported: true,
    canReadRawDevice: true,
    requiresElevation: false,
    permissionDetail: 'Oskavel can read this card directly; no administrator approval is needed.',
    mountPoints: ['/Volumes/CAMERA_CARD'],
    volumes: [
      {
        id: 'demo-camera-card',
        physicalDeviceId: 'demo-device-camera-card',
        label: 'CAMERA_CARD',
        mountPoint: '/Volumes/CAMERA_CARD',
        mountPoints: ['/Volumes/CAMERA_CARD'],
        filesystem: 'ExFAT',
        capacityBytes: 64 * GB,
        removable: true,
        internal: false,
        solidState: null,
        systemVolume: false,
        readOnly: false,
        encrypted: false,
        failingMedia: false,
        acquisitionSupported: true,
        rawScanSupported: true,
        deletedSpaceScanSupported: true,
        canReadRawDevice: true,
        requiresElevation: false,
        permissionDetail: 'Oskavel can read this volume directly.',
        trimRisk: 'unlikely',
      },
    ],
  },
  {
    id: 'demo-device-unpartitioned',
    label: 'External USB disk',
    model: 'Portable Media',
    capacityBytes: 5e11,
    removable: true,
    internal: false,
    solidState: false,
    systemDisk: false,
    readOnly: false,
    containsEncryptedVolume: false,
    encryptionInventoryComplete: false,
    encryptionDetail: 'Oskavel can’t confirm whether this disk is encrypted because no volume is visible. You can look for lost partitions or, with your approval, try a full deep scan.',
    failingMedia: false,
    acquisitionSupported: true,
    unknownEncryptionCarveEligible: true,
    connection: 'USB',
    availability: 'noAccessibleVolume',
    availabilityDetail: 'No mounted partition is visible. Oskavel can still look for lost partitions on the whole disk.',
    analysisSupported: true,
    wholeDeviceCarveSupported: false,
    canReadRawDevice: false,
    requiresElevation: true,
    permissionDetail: 'Oskavel will ask for administrator approval when raw recovery starts.',
    mountPoints: [],
    volumes: [],
  },
  {
    id: 'demo-device-system',
    label: 'Internal system disk',
    model: 'Internal SSD',
    capacityBytes: 1000 * GB,
    removable: false,
    internal: true,
    solidState: true,
    systemDisk: true,
    readOnly: false,
    containsEncryptedVolume: true,
    encryptionInventoryComplete: true,
    encryptionDetail: 'This disk holds an encrypted startup volume. Unlock it before scanning for files.',
    failingMedia: false,
    acquisitionSupported: false,
    unknownEncryptionCarveEligible: false,
    connection: 'Internal',
    availability: 'ready',
    availabilityDetail: 'This computer is running from this disk. Scanning it from another computer is safest.',
    analysisSupported: true,
    wholeDeviceCarveSupported: false,
    canReadRawDevice: false,
    requiresElevation: true,
    permissionDetail: 'Oskavel will ask for administrator approval when raw recovery starts.',
    mountPoints: ['/'],
    volumes: [],
  },
].map((device) => ({ ...device, selectionToken: `${device.id}-attachment-1` }));

for (const device of DEMO_DEVICES) {
  for (const volume of device.volumes) volume.selectionToken = `${volume.id}-attachment-1`;
}

export const DEMO_FOLDER_SOURCE = {
  kind: 'folder',
  label: 'CAMERA_CARD',
  path: '/Volumes/CAMERA_CARD',
  sizeBytes: 64 * GB,
};

export const DEMO_IMAGE_SOURCE = {
  kind: 'disk_image',
  label: 'camera-card.img',
  path: '/Users/demo/Desktop/camera-card.img',
  sizeBytes: 64 * GB,
};

export const DEMO_DESTINATION = {
  label: 'Recovered Files',
  path: '/Volumes/RECOVERY/Recovered Files',
  freeBytes: 1.18e11,
  volumeId: 'demo-recovery-volume',
  physicalDeviceId: 'demo-device-recovery',
};

const day = (iso) => new Date(iso).toISOString();

function picture(asset, metadata) {
  return { kind: 'image', imageAsset: asset, metadata };
}

function text(lines, metadata) {
  return { kind: 'document', text: lines.join('\n'), metadata };
}

export const DEMO_RESULTS = [
  {
    id: 'photo-001', name: 'DSC_4821.NEF', extension: 'NEF', category: 'photo', origin: 'existingFile',
    sizeBytes: 47_821_312, confidence: 98, health: 'intact', originalPath: '/DCIM/104NIKON/DSC_4821.NEF',
    modifiedAt: day('2026-06-18T16:42:00Z'), reason: 'Complete NEF image directory and embedded preview found',
    preview: picture('/preview-landscape.svg', { Format: 'Nikon raw image', Dimensions: '6048 × 4024', Camera: 'Nikon Z6', Lens: '24–70 mm' }),
  },
  {
    id: 'photo-002', name: 'IMG_8934.CR3', extension: 'CR3', category: 'photo', origin: 'existingFile',
    sizeBytes: 31_208_448, confidence: 96, health: 'intact', originalPath: '/DCIM/100CANON/IMG_8934.CR3',
    modifiedAt: day('2026-06-17T09:15:00Z'), reason: 'Complete CR3 container with matching thumbnail',
    preview: picture('/preview-portrait.svg', { Format: 'Canon raw image', Dimensions: '4000 × 6000', Camera: 'Canon EOS R6', Lens: '50 mm' }),
  },
  {
    id: 'photo-003', name: 'sunset-edit.jpg', extension: 'JPG', category: 'photo', origin: 'existingFile',
    sizeBytes: 8_430_592, confidence: 91, health: 'intact', originalPath: '/Exports/sunset-edit.jpg',
    modifiedAt: day('2026-05-30T20:05:00Z'), reason: 'Complete JPEG end marker found',
    preview: picture('/preview-landscape.svg', { Format: 'JPEG image', Dimensions: '3840 × 2560', Camera: 'Edited export', 'Color profile': 'sRGB' }),
  },
  {
    id: 'photo-004', name: 'recovered_000147.ARW', extension: 'ARW', category: 'photo', origin: 'carved',
    sizeBytes: 42_598_400, confidence: 72, health: 'partial', byteOffset: 18_253_611_008,
    modifiedAt: day('2026-04-02T11:30:00Z'), reason: 'Raw image header found; the last blocks look overwritten',
    preview: picture('/preview-portrait.svg', { Format: 'Sony raw image', Dimensions: '6000 × 4000', Camera: 'Sony α7 III', 'Byte offset': '18,253,611,008' }),
  },
  {
    id: 'video-001', name: 'A001_C014_0618QK.mov', extension: 'MOV', category: 'video', origin: 'existingFile',
    sizeBytes: 1_284_581_376, confidence: 94, health: 'intact', originalPath: '/PRIVATE/M4ROOT/CLIP/A001_C014_0618QK.mov',
    modifiedAt: day('2026-06-18T14:02:00Z'), reason: 'Movie header and sample tables are complete',
    preview: { kind: 'video', imageAsset: '/preview-video.svg', metadata: { Format: 'QuickTime movie', Duration: '2m 41s', Codec: 'Apple ProRes 422', Dimensions: '3840 × 2160' } },
  },
  {
    id: 'video-002', name: 'GOPR1187.MP4', extension: 'MP4', category: 'video', origin: 'existingFile',
    sizeBytes: 842_172_416, confidence: 86, health: 'partial', originalPath: '/DCIM/100GOPRO/GOPR1187.MP4',
    modifiedAt: day('2026-06-11T07:48:00Z'), reason: 'Sample table ends early; the last seconds may be missing',
    preview: { kind: 'video', imageAsset: '/preview-video.svg', metadata: { Format: 'MPEG-4 video', Duration: '4m 12s', Codec: 'H.265', Dimensions: '2704 × 1520' } },
  },
  {
    id: 'doc-001', name: 'Quarterly planning.docx', extension: 'DOCX', category: 'document', origin: 'existingFile',
    sizeBytes: 1_482_752, confidence: 99, health: 'intact', originalPath: '/Documents/Planning/Quarterly planning.docx',
    modifiedAt: day('2026-06-03T13:20:00Z'), reason: 'Document package opens and its parts are complete',
    preview: text(['Quarterly planning', '', 'Goals for the next quarter', '• Ship the field guide', '• Review supplier contracts'], { Format: 'Word document', Pages: '6', Words: '1,284', Author: 'Planning team' }),
  },
  {
    id: 'doc-003', name: '2026 budget.xlsx', extension: 'XLSX', category: 'document', origin: 'existingFile',
    sizeBytes: 782_336, confidence: 97, health: 'intact', originalPath: '/Documents/Finance/2026 budget.xlsx',
    modifiedAt: day('2026-05-21T10:10:00Z'), reason: 'Workbook package opens and its sheets are complete',
    preview: text(['2026 budget', '', 'Travel      12,400', 'Equipment   31,950', 'Training     6,200'], { Format: 'Excel workbook', Sheets: '4', Entries: '312 rows', Author: 'Finance' }),
  },
  {
    id: 'doc-004', name: 'Client notes.pdf', extension: 'PDF', category: 'document', origin: 'existingFile',
    sizeBytes: 3_510_272, confidence: 89, health: 'partial', originalPath: '/Documents/Clients/Client notes.pdf',
    modifiedAt: day('2026-04-28T15:55:00Z'), reason: 'Cross-reference table is damaged; most pages are readable',
    preview: text(['Client notes', '', 'Call with the harbour office', 'Follow up on the survey dates'], { Format: 'PDF document', Pages: '14', Version: '1.7', Encoding: 'Text and images' }),
  },
  {
    id: 'doc-005', name: 'Meeting outline.pages', extension: 'PAGES', category: 'document', origin: 'existingFile',
    sizeBytes: 2_760_704, confidence: 78, health: 'partial', originalPath: '/Documents/Meetings/Meeting outline.pages',
    modifiedAt: day('2026-03-14T08:35:00Z'), reason: 'Package index found; one embedded image is missing',
    preview: text(['Meeting outline', '', '1. Welcome', '2. Results so far', '3. Next steps'], { Format: 'Pages document', Pages: '3', Entries: '18 package parts', Author: 'Unknown' }),
  },
  {
    id: 'audio-001', name: 'Interview_take2.wav', extension: 'WAV', category: 'audio', origin: 'existingFile',
    sizeBytes: 189_792_256, confidence: 93, health: 'intact', originalPath: '/Audio/Interview_take2.wav',
    modifiedAt: day('2026-06-09T17:25:00Z'), reason: 'Wave header length matches the audio data',
    preview: { kind: 'none', metadata: { Format: 'Wave audio', Duration: '17m 56s', Codec: 'PCM 24-bit', Channels: 'Stereo, 48 kHz' } },
  },
  {
    id: 'archive-001', name: 'project-assets.zip', extension: 'ZIP', category: 'archive', origin: 'existingFile',
    sizeBytes: 428_605_440, confidence: 82, health: 'partial', originalPath: '/Projects/project-assets.zip',
    modifiedAt: day('2026-02-19T12:00:00Z'), reason: 'Central directory found; two entries fail their checksum',
    preview: { kind: 'none', metadata: { Format: 'ZIP archive', Entries: '1,946 files', Compression: 'Deflate', Encryption: 'None' } },
  },
  {
    id: 'other-001', name: 'notes_fragment.txt', extension: 'TXT', category: 'other', origin: 'carved',
    sizeBytes: 24_576, confidence: 48, health: 'fragment', byteOffset: 9_127_329_792,
    modifiedAt: undefined, reason: 'Readable text without a clear beginning or end',
    preview: text(['…the memory card from the second day', 'is in the blue case, label it before', 'the trip home…'], { Format: 'Plain text', Encoding: 'UTF-8', Lines: '3 readable', 'Byte offset': '9,127,329,792' }),
  },
].map((result) => ({ recoverable: true, ...result }));

export const DEMO_PARTITION = {
  id: 'partition-1',
  index: 1,
  status: 'primary',
  filesystem: 'NTFS',
  label: 'CAMERA_CARD',
  startSector: 2048,
  endSector: 124_999_999,
  sectorCount: 124_997_952,
  sectorSize: 512,
  byteOffset: 1_048_576,
  byteLength: 63_998_951_424,
  confidence: 'medium',
  foundBy: 'partition-list',
  description: 'Current NTFS partition with recoverable deleted entries',
  undeleteSupported: true,
};
